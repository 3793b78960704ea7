#include <string_view>
#include <vector>

#include "app/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv, argv + argc);
  return harrowby::app::run(arguments);
}
