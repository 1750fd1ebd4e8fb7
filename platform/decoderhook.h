#pragma once

#include <functional>

// The process-wide current cloud decoder, as far as the reader platform needs it: idstation's
// HID reader device answers the reader's pack requests by the decoder's step counter. The cloud
// decoding client (a higher layer) registers itself here; the platform never includes it.
//
// All three functions are thread-safe. The step counter is called under the hook's lock, so a
// decoder that unregisters itself in its destructor is never called afterwards; the counter must
// therefore be cheap (read an atomic) and must not call back into this hook.

// Makes `decoder` the current decoder with its step counter, replacing any earlier one.
void registerCurrentDecoder(const void *decoder, std::function<int()> stepCounter);

// Ends `decoder`'s registration; a decoder that is no longer current changes nothing.
void unregisterCurrentDecoder(const void *decoder);

// The step counter of the current decoder; false, and `step` untouched, when there is none.
bool currentDecoderStep(int *step);
