// SPDX-License-Identifier: Apache-2.0
// Encode and decode throughput of the codec (as exported, and its portable loops alone) and its peers
// on the same random bytes. Decoding is measured on clean, unbroken text (what the relay receives).
// libb64's encoder breaks its output every 72 characters, so its encode writes slightly more.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/b64.h"
#include "codec/b64Internal.h"

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

namespace {

struct Sample {
    std::vector<unsigned char> bytes;
    std::string text;
};

const Sample& sample(size_t size) {
    static std::vector<std::pair<size_t, Sample>> cache;
    for (auto& [n, s] : cache) {
        if (n == size) return s;
    }
    Sample s;
    std::mt19937_64 rng(size);
    s.bytes.resize(size);
    for (auto& b : s.bytes) b = static_cast<unsigned char>(rng());
    s.text.resize(b64_encode(s.bytes.data(), size, nullptr, 0));
    b64_encode(s.bytes.data(), size, s.text.data(), s.text.size());
    cache.emplace_back(size, std::move(s));
    return cache.back().second;
}

void finish(benchmark::State& state, size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void encodeOurs(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::string out(s.text.size(), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64_encode(s.bytes.data(), s.bytes.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

// The portable loops alone: what processors without SSSE3 get.
void encodeScalar(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::string out(s.text.size(), '\0');
    B64_RC rc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64internal::encode(s.bytes.data(), s.bytes.size(), out.data(), out.size(),
                                                     0, &rc, b64internal::EncodePath::Scalar));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void encodeOpenssl(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::string out(s.text.size() + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), s.bytes.data(),
                                                 static_cast<int>(s.bytes.size())));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void encodeLibb64(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::string out(s.text.size() * 2, '\0');
    for (auto _ : state) {
        base64_encodestate st;
        base64_init_encodestate(&st);
        int n = base64_encode_block(reinterpret_cast<const char*>(s.bytes.data()),
                                    static_cast<int>(s.bytes.size()), out.data(), &st);
        benchmark::DoNotOptimize(base64_encode_blockend(out.data() + n, &st));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void decodeOurs(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(b64_decode(s.text.data(), s.text.size(), nullptr, 0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64_decode(s.text.data(), s.text.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void decodeScalar(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(b64_decode(s.text.data(), s.text.size(), nullptr, 0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(b64internal::decode(s.text.data(), s.text.size(), out.data(), out.size(), 0,
                                                     nullptr, nullptr, b64internal::DecodePath::Scalar));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void decodeOpenssl(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(s.text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                                 reinterpret_cast<const unsigned char*>(s.text.data()),
                                                 static_cast<int>(s.text.size())));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

void decodeLibb64(benchmark::State& state) {
    const Sample& s = sample(static_cast<size_t>(state.range(0)));
    std::vector<char> out(s.text.size());
    for (auto _ : state) {
        base64_decodestate st;
        base64_init_decodestate(&st);
        benchmark::DoNotOptimize(
            base64_decode_block(s.text.data(), static_cast<int>(s.text.size()), out.data(), &st));
        benchmark::ClobberMemory();
    }
    finish(state, s.bytes.size());
}

// Names are direction/implementation/size; run.sh pairs each with openssl of the same direction and size.
BENCHMARK(encodeOurs)->Name("encode/ours")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(encodeScalar)->Name("encode/scalar")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(encodeOpenssl)->Name("encode/openssl")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(encodeLibb64)->Name("encode/libb64")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(decodeOurs)->Name("decode/ours")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(decodeScalar)->Name("decode/scalar")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(decodeOpenssl)->Name("decode/openssl")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(decodeLibb64)->Name("decode/libb64")->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
