#pragma once
// Shared between the files that implement the search index; not for other modules.
#include <cstdint>
#include <string_view>
#include <vector>

#include "notes/search_index.h"

namespace corvane::notes::search_detail {

// A query token with its finder and what the scoring needs to know of it,
// worked out once per search rather than once per note.
struct PreparedToken {
  explicit PreparedToken(std::string_view t);
  TextFinder finder;
  bool wordish;  // only letters and numbers: a word can start with it
  // An occurrence in the body past the preview's start is one in the preview
  // (nothing in it is changed, trimmed or joined by the preview rule).
  bool mapsToPreview;
};

std::vector<PreparedToken> prepare(const std::vector<std::string_view>& tokens);

bool hasWordStartingWithPrepared(std::string_view foldedName, const PreparedToken& token);

// The name part of the score: exact, prefix, or per token word start / contains.
int64_t nameScore(std::string_view foldedName, std::string_view foldedQuery, const std::vector<PreparedToken>& tokens);

}  // namespace corvane::notes::search_detail
