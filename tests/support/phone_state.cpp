#include "tests/support/phone_state.h"

#include "kit/wire/json_coding.h"
#include "platform/atomic_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lw::test {

std::optional<PhoneState> loadPhoneState(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        throw std::runtime_error("Couldn't read the state file " + file.string() + ".");
    }
    try {
        return json::decode<PhoneState>(text.str());
    } catch (const json::DecodingError&) {
        throw std::runtime_error("The state file " + file.string() + " is not a phone's state.");
    }
}

void savePhoneState(const std::filesystem::path& file, const PhoneState& state)
{
    writeFileAtomically(file, json::encode(state), 0600);
}

} // namespace lw::test
