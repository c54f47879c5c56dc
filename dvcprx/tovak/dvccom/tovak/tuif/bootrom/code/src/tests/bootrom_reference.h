// The boot-ROM classification done the plain way, as the oracle for Bootrom::parse in the
// tests, the fuzzer and the benchmark: every line read from a string stream with std::getline,
// every pattern of messagePatterns compiled anew for every line and matched, in map order.
// Records and trace records must come out exactly as those of Bootrom::parse.
#pragma once

#include <list>
#include <string>

#include "bootrom.h"

namespace kiv::dvcprx::tuif::testing {

std::list<Bootrom::Message> referenceParse(std::string message);

}  // namespace kiv::dvcprx::tuif::testing
