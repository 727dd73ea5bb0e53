// The ZSO reader over arbitrary bytes (seeds: images of that format); see FuzzContainer.h.

#include "FuzzContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelta::fuzz::ReadContainer(data, size);
    return 0;
}
