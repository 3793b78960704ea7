// Signed and unsigned 128-bit integers, used for nanosecond clock values.
#pragma once

namespace varnell {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

}  // namespace varnell
