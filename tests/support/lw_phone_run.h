#pragma once
// Runs the test phone's command-line driver with `arguments`, as a user would from a shell.

#include "tests/support/process.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace lw::test {

inline nettest::ProgramResult lwPhone(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), LW_PHONE_PATH);
    return nettest::runProgram(arguments, {}, std::chrono::seconds{60});
}

} // namespace lw::test
