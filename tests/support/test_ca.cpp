#include "tests/support/test_ca.h"

#include <stdexcept>

namespace lw::nettest {

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

void run(const std::vector<std::string>& argv)
{
    const auto result = runProgram(argv);
    if (result.exitCode != 0) {
        throw std::runtime_error("openssl failed: " + result.output);
    }
}

} // namespace

TestCa::TestCa()
{
    m_ca = {m_dir / "ca.pem", m_dir / "ca.key"};
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         m_ca.key.string(),
         "-out",
         m_ca.certificate.string(),
         "-days",
         "2",
         "-subj",
         "/CN=Lanternwick Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCertificate TestCa::issue(const std::string& name, const std::vector<std::string>& names)
{
    const std::string stem = "server" + std::to_string(m_serial);
    TestCertificate out{m_dir / (stem + ".pem"), m_dir / (stem + ".key")};
    const auto request = m_dir / (stem + ".csr");
    const auto extensions = m_dir / (stem + ".ext");
    writeText(extensions,
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=" +
                  joined(names) + "\n");
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", out.key.string(), "-out", request.string(), "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", request.string(), "-CA", m_ca.certificate.string(), "-CAkey",
         m_ca.key.string(), "-set_serial", std::to_string(m_serial++), "-days", "2", "-extfile",
         extensions.string(), "-out", out.certificate.string()});
    return out;
}

TestCertificate TestCa::selfSigned(const std::string& name, const std::vector<std::string>& names)
{
    const std::string stem = "self" + std::to_string(m_serial++);
    TestCertificate out{m_dir / (stem + ".pem"), m_dir / (stem + ".key")};
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", out.key.string(), "-out", out.certificate.string(), "-days", "2", "-subj", "/CN=" + name,
         "-addext", "subjectAltName=" + joined(names)});
    return out;
}

} // namespace lw::nettest
