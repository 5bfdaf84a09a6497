// Initialises OpenSSL while the test program starts, before any queue exists.
//
// OpenSSL frees its global state in an exit handler registered at its first initialisation, and
// each thread's state (random generators, error queue) when that thread ends. The main queue and
// the pools are statics made on first use and joined at exit; when OpenSSL is first used after
// they exist, its exit handler runs before they are joined, their threads' state can no longer be
// freed, and LeakSanitizer fails the test at exit. Initialised here, OpenSSL's handler runs after
// the queues have stopped.

#include <openssl/crypto.h>

namespace {

// OPENSSL_INIT_LOAD_CONFIG: with no option bits at all the call returns at once without
// initialising anything.
[[maybe_unused]] const int g_initialised = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);

} // namespace
