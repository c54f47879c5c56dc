// The boot-ROM classification done the plain way, as the oracle for Bootrom::parse in the
// tests, the fuzzer and the benchmark: every line read from a string stream with std::getline,
// every pattern of messagePatterns compiled anew for every line and matched, in map order.
// Records and trace records must come out exactly as those of Bootrom::parse; beside it, the
// comparison of two results that the fuzzer and the benchmark make.
#pragma once

#include <list>
#include <string>

#include "bootrom.h"

namespace kiv::dvcprx::tuif::testing {

std::list<Bootrom::Message> referenceParse(std::string message);

// True when the two hold the same records in the same order: type, submatches and both flags.
bool sameRecords(const std::list<Bootrom::Message>& left,
                 const std::list<Bootrom::Message>& right);

// The records one a line (type, flags, number of submatches), for saying how two results differ.
std::string describeRecords(const std::list<Bootrom::Message>& records);

}  // namespace kiv::dvcprx::tuif::testing
