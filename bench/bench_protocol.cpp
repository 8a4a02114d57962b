// Reply parsing and frame building throughput.
#include "protocol/Session.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Builds a 29-byte reply: the 12 listed bytes, zero-padded to 27 with byte 13 set, then a XOR
// checksum at index 27 and 0xAA at index 28.
std::vector<BYTE> StateReply(int kind) {
    std::vector<BYTE> f = {0x5A, 0x5A, 0x5A, 0xAE,       RSP_DATA, static_cast<BYTE>(kind),
                           0,    0,    0,    SUBJ_STATE, 1,        15};
    f.resize(27, 0);
    f[13] = 1; // host
    BYTE x = 0;
    // The checksum covers every byte from index 4 to index 26, so any byte changed before this
    // loop, such as f[13], is still covered and the frame stays valid.
    for (std::size_t i = 4; i < f.size(); ++i)
        x ^= f[i];
    f.push_back(x);
    f.push_back(0xAA);
    return f;
}

// Feeds one valid 29-byte reply per iteration in chunks of `chunk` bytes (0: whole).
void BM_Receive(benchmark::State& state) {
    const int chunk = static_cast<int>(state.range(0));
    CSession session;
    session.m_nLinkKind = LINK_NET;
    session.SyncState(1);
    CCommand& command = session.m_command;
    const std::vector<BYTE> reply = StateReply(LINK_NET);
    const int size = static_cast<int>(reply.size());
    for (auto _ : state) {
        // A poll frame is built each iteration, so the measured time covers building the request
        // as well as taking its reply.
        session.BuildPollFrame();
        int handled = 0;
        if (chunk == 0) {
            handled = command.Receive(LINK_NET, reply.data(), size);
        } else {
            // With chunk 8 the 29 bytes go in as 8, 8, 8 and 5. Only the last call's result stays
            // in handled, so the check below tests the call that completed the frame.
            for (int i = 0; i < size; i += chunk)
                handled = command.Receive(LINK_NET, reply.data() + i, std::min(chunk, size - i));
        }
        if (handled != 1)
            state.SkipWithError("reply not accepted");
        benchmark::DoNotOptimize(handled);
    }
    // Only the 29 reply bytes count per iteration; the poll frame built alongside is not included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_Receive)->Arg(0)->Arg(8)->Arg(1)->ArgName("chunk");

void BM_BuildPollFrame(benchmark::State& state) {
    CSession session;
    session.m_nLinkKind = LINK_SERIAL;
    session.SyncState(1);
    for (auto _ : state) {
        session.BuildPollFrame();
        // Reading byte 27 of the send buffer through DoNotOptimize keeps the build from being
        // optimised away.
        benchmark::DoNotOptimize(session.m_bySerialSendBuf[27]);
    }
}
BENCHMARK(BM_BuildPollFrame);

void BM_CreateRequestFinishFrame(benchmark::State& state) {
    CSession session;
    session.m_nLinkKind = LINK_SERIAL;
    for (auto _ : state) {
        auto request = session.CreateRequest(CMD_QUERY, SUBJ_VERSION, 1);
        benchmark::DoNotOptimize(request->m_byFrame[27]);
    }
}
BENCHMARK(BM_CreateRequestFinishFrame);

} // namespace

BENCHMARK_MAIN();
