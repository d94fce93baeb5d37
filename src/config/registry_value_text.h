// The text forms of registry values: the type name stored with a value and
// its data text between double quotes.
#pragma once

#include "common/error.h"
#include "config/registry_key.h"

namespace Common::Registry {

// The type name and the stored text (quotes included) of `value`.
void EncodeRegValue(const RegValueData& value, UString& type, UString& text);

// Decodes a stored text of the type name into `value`; on failure (0xBE0062
// for data that does not decode, 0xBE0063 for an unknown type name) `value`
// is unchanged.
Error DecodeRegValue(const UString& type, const UString& text, RegValueData& value);

}  // namespace Common::Registry
