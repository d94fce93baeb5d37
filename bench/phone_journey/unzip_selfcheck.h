// A check of UnzipStream on crafted ZIP
// streams laid out as the server writes its downloads (stored entries, flag
// bit 3, data descriptors; ZIP64 only in the end records of 65535 entries, an
// entry of 4 GiB being too large to check here): entry data holding the
// descriptor's signature, alone, at the very end of the data or followed by a
// descriptor whose CRC-32 matches but whose sizes do not; empty entries;
// namesakes; data across the unpacker's buffer refills; each stream read in
// pieces of several sizes. Streams that are broken (cut short, trailing bytes,
// a central directory or end record that differs from the entries) must be
// refused. Each case is unpacked into its own folder under `folder`; one
// "selfcheck NAME ok" line per case on stdout. The first case that goes wrong
// throws std::runtime_error.
#pragma once

#include <string>

namespace PhoneJourney {

void UnzipSelfCheck(const std::string& folder);

}  // namespace PhoneJourney
