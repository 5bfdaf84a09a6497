#pragma once
// The steps every connection of relay_transport.h takes: the TLS client context, the check that
// the certificate names the host, TCP keep-alive, and name resolution with a deadline. The HTTP
// requests (relay_transport.cpp) and the control socket (relay_transport_socket.cpp) share them:
// their Beast streams are the costliest code to compile, and in two files they compile side by
// side, each with half the compiler's memory.
// Asio only: no Beast here.

#include "host/server/relay_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <tuple>

namespace lw::relaysteps {

// Every step's result comes back as a tuple with its error, never as an exception.
inline constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Verifies peers against the system's trust store plus `extraCaFile` (when not empty), TLS 1.2
// at least. Null, with `ec` set, when the trust store cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> makeClientContext(const std::string& extraCaFile,
                                                             boost::system::error_code& ec);

// The certificate must name the host we asked for (or the address); SNI for names only.
boost::system::error_code prepareTls(SSL* tls, const std::string& host);

void applyKeepAlive(boost::asio::ip::tcp::socket& socket);

// Name resolution has no deadline of its own; a timer cancels it (beast's timeout error then).
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>>
resolve(const WebUrl& url, std::chrono::steady_clock::time_point deadline);

} // namespace lw::relaysteps
