// The generated base-letter table behind the outbound writers.
#pragma once
#include <cstdint>

extern const uint8_t base_letter_table[242];
extern const char base_letter_pairs[6][3];
