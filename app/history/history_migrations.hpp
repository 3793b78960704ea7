// The history database's schema steps, in version order. Each step's name
// and SQL are fixed once released: the ledger keeps their checksums, so a
// change to the schema is always a new step at the end of the list.
#pragma once

#include <span>

#include "app/history/database.hpp"

namespace app::history_store {

// The 17 steps from the first schema to the current one.
std::span<const sqlite::Migration> historyMigrations() noexcept;

}  // namespace app::history_store
