#pragma once

// A certificate authority made at test time with the openssl program, and server
// certificates it signs (or that sign themselves, for an untrusted server).

#include "tests/support/process.h"

#include <filesystem>
#include <string>
#include <vector>

namespace lw::nettest {

struct TestCertificate
{
    std::filesystem::path certificate; // PEM
    std::filesystem::path key;         // PEM, unencrypted
};

class TestCa
{
public:
    TestCa();

    // The CA's own certificate: what a client trusts.
    const std::filesystem::path& certificate() const { return m_ca.certificate; }

    // A server certificate signed by this CA. `names` are subject alternative names, each
    // "DNS:..." or "IP:...".
    TestCertificate issue(const std::string& name, const std::vector<std::string>& names);

    // A certificate that signs itself, which nobody trusts.
    TestCertificate selfSigned(const std::string& name, const std::vector<std::string>& names);

private:
    ScratchDir m_dir{std::string("lwk-ca")};
    TestCertificate m_ca;
    int m_serial = 1;
};

} // namespace lw::nettest
