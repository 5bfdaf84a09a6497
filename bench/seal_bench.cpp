// Sealed-frame throughput next to a bare OpenSSL loop, and the handshake's cost
// per connection.
//
// The anchor is the least work OpenSSL needs for the same frames: one cipher
// context with its key set once, a new nonce per frame from the frame counter, the
// tag made or checked, output into a buffer made once. Ours is the Session's
// kept-buffer form, which does that same work and checks the counter; the
// fresh-buffer form, which allocates the frame it returns, is measured beside it
// (Fresh) but not held to the anchor.

#include "kit/link/handshake.h"
#include "kit/link/session.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace {

using lw::Data;

const std::vector<std::int64_t> frameSizes{64, 1024, 16 * 1024, 64 * 1024, 1024 * 1024};

lw::crypto::SymmetricKey benchKey()
{
    return lw::crypto::SymmetricKey(Data(32, 0x42));
}

struct CipherContext
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context{EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free};
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher{
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), &EVP_CIPHER_free};

    CipherContext(bool encrypt)
    {
        const auto key = benchKey();
        EVP_CipherInit_ex2(context.get(), cipher.get(), key.bytes().data(), nullptr, encrypt ? 1 : 0,
                           nullptr);
    }
};

void setThroughput(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SealOurs(benchmark::State& state)
{
    const auto key = benchKey();
    lw::Session session(key, key);
    const Data plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
    Data frame;
    for (auto _ : state) {
        session.sealInto(plaintext, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    setThroughput(state);
}

void BM_SealFresh(benchmark::State& state)
{
    const auto key = benchKey();
    lw::Session session(key, key);
    const Data plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
    for (auto _ : state) {
        Data frame = session.seal(plaintext);
        benchmark::DoNotOptimize(frame.data());
    }
    setThroughput(state);
}

void BM_SealAnchor(benchmark::State& state)
{
    CipherContext c(true);
    const Data plaintext(static_cast<std::size_t>(state.range(0)), 0x61);
    Data frame(plaintext.size() + 16);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        const auto nonce = lw::Session::nonce(counter++);
        int length = 0;
        EVP_CipherInit_ex2(c.context.get(), nullptr, nullptr, nonce.data(), 1, nullptr);
        EVP_CipherUpdate(c.context.get(), frame.data(), &length, plaintext.data(),
                         static_cast<int>(plaintext.size()));
        EVP_CipherFinal_ex(c.context.get(), frame.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(c.context.get(), EVP_CTRL_AEAD_GET_TAG, 16, frame.data() + plaintext.size());
        benchmark::DoNotOptimize(frame.data());
    }
    setThroughput(state);
}

// Both open the same batch of frames, sealed ahead under counters 0, 1, ..., so
// both read them from the same level of the memory hierarchy. Every frame opens
// once per session, so ours starts a new receiving session at each wrap.
std::vector<Data> sealedBatch(std::size_t frameSize)
{
    const auto key = benchKey();
    lw::Session sender(key, key);
    const Data plaintext(frameSize, 0x61);
    const std::size_t batch = std::clamp<std::size_t>((16U << 20) / frameSize, 1, 256);
    std::vector<Data> frames;
    for (std::size_t i = 0; i < batch; ++i)
        frames.push_back(sender.seal(plaintext));
    return frames;
}

void BM_OpenOurs(benchmark::State& state)
{
    const auto key = benchKey();
    const std::vector<Data> frames = sealedBatch(static_cast<std::size_t>(state.range(0)));
    auto receiver = std::make_unique<lw::Session>(key, key);
    Data opened;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == frames.size()) {
            receiver = std::make_unique<lw::Session>(key, key);
            next = 0;
        }
        receiver->openInto(frames[next++], opened);
        benchmark::DoNotOptimize(opened.data());
    }
    setThroughput(state);
}

void BM_OpenFresh(benchmark::State& state)
{
    const auto key = benchKey();
    const std::vector<Data> frames = sealedBatch(static_cast<std::size_t>(state.range(0)));
    auto receiver = std::make_unique<lw::Session>(key, key);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == frames.size()) {
            receiver = std::make_unique<lw::Session>(key, key);
            next = 0;
        }
        Data opened = receiver->open(frames[next++]);
        benchmark::DoNotOptimize(opened.data());
    }
    setThroughput(state);
}

void BM_OpenAnchor(benchmark::State& state)
{
    CipherContext c(false);
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::vector<Data> frames = sealedBatch(size);
    Data out(size);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == frames.size())
            next = 0;
        const auto nonce = lw::Session::nonce(next);
        const Data& frame = frames[next++];
        std::array<std::uint8_t, 16> tag;
        std::copy(frame.end() - 16, frame.end(), tag.begin());
        int length = 0;
        EVP_CipherInit_ex2(c.context.get(), nullptr, nullptr, nonce.data(), 0, nullptr);
        EVP_CIPHER_CTX_ctrl(c.context.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        EVP_CipherUpdate(c.context.get(), out.data(), &length, frame.data(), static_cast<int>(size));
        const int verified = EVP_CipherFinal_ex(c.context.get(), out.data() + length, &length);
        if (verified != 1)
            state.SkipWithError("the anchor failed to open a frame");
        benchmark::DoNotOptimize(out.data());
    }
    setThroughput(state);
}

// The computer's work for one connecting, known phone: a fresh ephemeral key,
// three key agreements, the transcript and two key derivations.
void BM_HandshakeComputer(benchmark::State& state)
{
    const lw::Identity host = lw::Identity::generate();
    const lw::Identity device = lw::Identity::generate();
    const auto hello = lw::Handshake::hello(device, "Phone", "iOS", host.publicKey(), std::nullopt, false);
    for (auto _ : state) {
        auto response = lw::Handshake::respond(hello.hello, host, true, false, std::nullopt, false);
        benchmark::DoNotOptimize(response.session->sendCounter());
    }
}

// The phone's work: its hello and the session from the answer.
void BM_HandshakePhone(benchmark::State& state)
{
    const lw::Identity host = lw::Identity::generate();
    const lw::Identity device = lw::Identity::generate();
    const auto probe = lw::Handshake::hello(device, "Phone", "iOS", host.publicKey(), std::nullopt, false);
    const auto answer = lw::Handshake::respond(probe.hello, host, true, false, std::nullopt, false).hello;
    for (auto _ : state) {
        const auto hello =
            lw::Handshake::hello(device, "Phone", "iOS", host.publicKey(), std::nullopt, false);
        auto session = lw::Handshake::finish(hello.hello, hello.ephemeral, answer, host.publicKey(), device);
        benchmark::DoNotOptimize(session.sendCounter());
    }
}

void frameSizeArgs(benchmark::internal::Benchmark* b)
{
    for (std::int64_t size : frameSizes)
        b->Arg(size);
}

} // namespace

BENCHMARK(BM_SealOurs)->Apply(frameSizeArgs);
BENCHMARK(BM_SealAnchor)->Apply(frameSizeArgs);
BENCHMARK(BM_OpenOurs)->Apply(frameSizeArgs);
BENCHMARK(BM_SealFresh)->Apply(frameSizeArgs);
BENCHMARK(BM_OpenFresh)->Apply(frameSizeArgs);
BENCHMARK(BM_OpenAnchor)->Apply(frameSizeArgs);
BENCHMARK(BM_HandshakeComputer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakePhone)->Unit(benchmark::kMicrosecond);
