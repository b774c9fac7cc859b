#pragma once

#include "wizard/dsp/fft.h"

#include <cstdint>
#include <string>
#include <vector>

// Reading the references that tests/support/make_dsp_fixtures.py writes at test time,
// and the inputs it computes, reproduced bit for bit.
namespace RezovErizo::Testing::DspFixtures
{

std::string path (const std::string& name);

// A raw little-endian complex128 file; empty when it cannot be read.
Wizard::ComplexBuffer readComplex (const std::string& name);

// The double written as "key 0x<bits>" in a text file; NaN when missing.
double readBitsValue (const std::string& name, const std::string& key);

// count values in [-0.5, 0.5) of the splitmix64 stream of seed.
std::vector<double> splitmixUniform (std::uint64_t seed, std::size_t count);

// A raw little-endian float64 or float32 file (ndarray.tofile); empty when it cannot be read.
std::vector<double> readDoubles (const std::string& name);
std::vector<float> readFloats (const std::string& name);

} // namespace RezovErizo::Testing::DspFixtures
