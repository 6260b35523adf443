#include "protocol/field_list.hpp"

#include "protocol/fields.hpp"

namespace vlm::protocol {

bool FieldCarriesValue(std::uint16_t fieldId) {
  return fieldId == kFieldName || fieldId == kFieldTrip || fieldId == kFieldUserText;
}

// Every read takes at least one byte while any remain, so the loop always ends.
std::vector<FieldEntry> ReadFieldList(const std::string& list, PayloadReader::Mode mode) {
  std::vector<FieldEntry> entries;
  PayloadReader reader(list, "Join", mode);
  while (!reader.AtEnd()) {
    FieldEntry entry;
    reader.Read(entry.fieldId);
    if (FieldCarriesValue(entry.fieldId)) {
      reader.Read(entry.value);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace vlm::protocol
