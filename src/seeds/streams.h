// The streams of R's L'Ecuyer-CMRG generator (MRG32k3a): the state of the
// stream that follows a state, or of its next substream, found by the
// jump-ahead of the generator's two recurrences. Streams lie 2^127 draws
// apart, the substreams of a stream 2^76 apart. Plain C++, no R header.
#pragma once

#include <array>
#include <cstdint>

namespace seeds {

// The generator's six numbers: three of the first recurrence (modulo
// m1 = 2^32 - 209), then three of the second (modulo m2 = 2^32 - 22853),
// oldest first, as R keeps them after the kind code in .Random.seed.
using State = std::array<std::uint32_t, 6>;

// The state 2^127 draws after `s`: the start of the next stream.
State next_stream(const State& s);

// The state 2^76 draws after `s`: the start of the next substream.
State next_substream(const State& s);

// The state `k` streams after `s` (k * 2^127 draws), in about 2 log2(k)
// products of the jump matrices.
State streams_ahead(const State& s, std::uint64_t k);

}  // namespace seeds
