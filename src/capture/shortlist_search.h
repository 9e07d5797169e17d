#pragma once
// Name search for the shortlist picker: as the user types a destination, every
// note the cache knows is matched by name, ignoring case and accents, so
// "meet" offers "Meeting notes" instead of only creating "+ meet". Names are
// folded once when the picker opens; each keystroke is one scan of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/shortlist.h"
#include "notes/note.h"

namespace corvane::capture {

class ShortlistNameIndex {
 public:
  ShortlistNameIndex() = default;
  explicit ShortlistNameIndex(const std::vector<notes::Note>& notes);

  // Notes whose name holds every typed word, best first: the name itself,
  // then names starting with the text, then names with words starting with
  // the typed words; more recent notes first among equals. At most `limit`.
  std::vector<ShortlistDestination> best(std::string_view typed, size_t limit) const;
  // Whether a note has exactly this name, case and accents aside.
  bool hasName(std::string_view typed) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    std::string name;
    std::string folded;
    int64_t age = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace corvane::capture
