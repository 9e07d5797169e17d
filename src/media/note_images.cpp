/*
 * Moves note HTML between <img> tags and text placeholders and turns data URIs into stored media.
 * collapseImages rewrites each image tag whose source is a data URI (stored through the
 * MediaStorer) or a /__media/ or /__thumb/ URL into a placeholder holding its token and optional
 * width. expandPlaceholders turns placeholders of one prefix back into tags that show the
 * thumbnail and keep the full image in data-full-src, and normalizeImages runs both. The remaining
 * functions map headers, type identifiers and extensions, and resolve tokens to media files,
 * making cached JPEG thumbnails on demand.
 */
#include "media/note_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "core/base64.h"
#include "core/files.h"
#include "core/regex.h"
#include "core/text.h"
#include "media/image_codec.h"
#include "media/media_librarian.h"
#include "records/private_files.h"

namespace corvane::media {

namespace {

constexpr std::string_view kSeparator = " \u00B7 ";
constexpr std::string_view kClose = "\u27E7";

std::string escapeRegex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string placeholderPattern(std::string_view prefix, bool capture) {
  // The pattern is the prefix, the token, an optional separator plus digits plus "w", then the
  // close mark. With capture, group 1 is the token and group 2 the width, so placeholder("ab.png",
  // 320) reads back as "ab.png" and "320".
  return escapeRegex(prefix) + (capture ? "([A-Za-z0-9._-]+)" : "[A-Za-z0-9._-]+") + "(?:" + escapeRegex(kSeparator) +
         (capture ? "([0-9]+)" : "[0-9]+") + "w)?" + escapeRegex(kClose);
}

// Both patterns are compiled once, on first use; any prefix other than the legacy one gets the
// current pattern.
const Regex& capturingPattern(std::string_view prefix) {
  static const Regex current(placeholderPattern(kPlaceholderPrefix, true));
  static const Regex legacy(placeholderPattern(kLegacyPlaceholderPrefix, true));
  return prefix == kLegacyPlaceholderPrefix ? legacy : current;
}

std::optional<int64_t> parsePositive(std::string_view digits) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must parse as a number above zero: "0", "12px", an empty string or an
  // out-of-range value give nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return std::nullopt;
  return value;
}

// This is the media-token character set without the ".." rule; mediaFile applies isMediaToken
// before any file is touched.
bool isTokenText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string lowerExtension(std::string_view token) {
  size_t dot = token.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLowerAscii(token.substr(dot + 1));
}

struct DataUrl {
  std::string header;
  std::string bytes;
};

// Steps shared by stored and pasted data URIs: Base64 payload, at most 40 MiB.
std::optional<DataUrl> decodeDataUrl(std::string_view uri) {
  size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = uri.substr(0, comma);
  // Only Base64 payloads are taken, and "base64" may appear anywhere in the header.
  if (header.find("base64") == std::string_view::npos) return std::nullopt;
  std::string_view payload = trimUnicodeWhitespace(uri.substr(comma + 1));
  // Judge the size before decoding: 4 characters carry 3 bytes.
  if (payload.size() / 4 * 3 > kMaxImageBytes + 2) return std::nullopt;
  auto bytes = base64Decode(payload);
  if (!bytes || bytes->size() > kMaxImageBytes) return std::nullopt;
  return DataUrl{std::string(header), std::move(*bytes)};
}

}  // namespace

std::string mediaURL(std::string_view token) { return std::string(kMediaURLPrefix) + std::string(token); }
std::string thumbnailURL(std::string_view token) { return std::string(kThumbnailURLPrefix) + std::string(token); }

std::string imageTag(std::string_view token, int64_t width) {
  std::string tag = "<img class=\"note-img\" src=\"" + thumbnailURL(token) + "\" data-full-src=\"" + mediaURL(token) + "\"";
  // A width of zero or less leaves the tag without width or style; 320 adds width="320" and a
  // style of width:320px with automatic height.
  if (width > 0) {
    std::string w = std::to_string(width);
    tag += " width=\"" + w + "\" style=\"width:" + w + "px;height:auto\"";
  }
  return tag + ">";
}

std::string placeholder(std::string_view token, int64_t width) {
  std::string text = std::string(kPlaceholderPrefix) + std::string(token);
  // Widths below 1 are left out, so a tag with no usable width collapses to a placeholder with no
  // size suffix.
  if (width >= 1) text += std::string(kSeparator) + std::to_string(width) + "w";
  return text + std::string(kClose);
}

std::optional<std::string> imageSource(std::string_view tag) {
  static const Regex doubleQuoted(R"re(src\s*=\s*"([^"]*)")re", Regex::CaseInsensitive);
  static const Regex singleQuoted(R"re(src\s*=\s*'([^']*)')re", Regex::CaseInsensitive);
  // Double quotes are tried before single quotes; an unquoted src is not found, and collapseImages
  // then leaves the tag as it is.
  for (const Regex* pattern : {&doubleQuoted, &singleQuoted}) {
    if (auto m = pattern->firstMatch(tag)) return std::string(m->group(1));
  }
  return std::nullopt;
}

std::optional<int64_t> imageWidth(std::string_view tag) {
  static const Regex attribute(R"re(\bwidth\s*=\s*"?([0-9]+))re", Regex::CaseInsensitive);
  static const Regex style(R"re(width\s*:\s*([0-9]+)\s*px)re", Regex::CaseInsensitive);
  // The width attribute is tried before the inline style, and a match that is not a positive
  // number falls through, so width="0" together with width: 200px gives 200.
  for (const Regex* pattern : {&attribute, &style}) {
    if (auto m = pattern->firstMatch(tag)) {
      if (auto value = parsePositive(m->group(1))) return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> tokenFromURL(std::string_view url) {
  size_t at = url.find("/__media/");
  if (at == std::string_view::npos) at = url.find("/__thumb/");
  if (at == std::string_view::npos) return std::nullopt;
  // Both markers are 9 characters long, and a query is cut off, so "x/__thumb/ab.png?v=2" gives
  // "ab.png".
  std::string_view rest = url.substr(at + 9);
  rest = rest.substr(0, rest.find('?'));
  if (!isTokenText(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> storeDataUrl(const MediaStorer& store, std::string_view uri) {
  if (!store) return std::nullopt;
  auto decoded = decodeDataUrl(uri);
  if (!decoded) return std::nullopt;
  return store(decoded->bytes, extensionForDataUrl(decoded->header));
}

std::optional<PastedImage> decodePastedImage(std::string_view uri) {
  auto decoded = decodeDataUrl(uri);
  // Unlike storeDataUrl, this refuses empty bytes and bytes that isRecognisedImage does not
  // accept.
  if (!decoded || decoded->bytes.empty() || !isRecognisedImage(decoded->bytes)) return std::nullopt;
  // The extension comes from the header, not from the decoded type.
  return PastedImage{std::move(decoded->bytes), extensionForDataUrl(decoded->header)};
}

std::optional<std::string> storePastedImage(const MediaStorer& store, std::string_view uri) {
  if (!store) return std::nullopt;
  auto image = decodePastedImage(uri);
  if (!image) return std::nullopt;
  return store(image->bytes, image->extension);
}

std::string collapseImages(const MediaStorer& store, std::string_view html) {
  static const Regex imageTagPattern(R"re(<img\b[^>]*>)re", Regex::CaseInsensitive);
  std::string out;
  size_t copied = 0;
  imageTagPattern.forEach(html, [&](const Regex::Match& m) {
    std::string_view tag = m.text();
    std::optional<std::string> token;
    if (auto src = imageSource(tag)) {
      token = startsWith(*src, "data:") ? storeDataUrl(store, *src) : tokenFromURL(*src);
    }
    if (token) {
      // Output is built only once a tag is replaced, so copied stays 0 only when nothing was
      // replaced, because every match ends past position 0. A tag without a recoverable token
      // stays inside the copied text.
      if (out.empty()) out.reserve(html.size());
      out.append(html.substr(copied, m.start() - copied));
      out += placeholder(*token, imageWidth(tag).value_or(0));
      copied = m.end();
    }
    return true;
  });
  if (copied == 0) return std::string(html);
  out.append(html.substr(copied));
  return out;
}

std::string expandPlaceholders(std::string_view html, std::string_view prefix) {
  std::optional<Regex> custom;
  const Regex* pattern = nullptr;
  if (prefix == kPlaceholderPrefix || prefix == kLegacyPlaceholderPrefix) {
    pattern = &capturingPattern(prefix);
  } else {
    // Any other prefix is compiled on each call; if it fails to compile, the HTML comes back
    // unchanged.
    auto compiled = Regex::compile(placeholderPattern(prefix, true));
    if (!compiled) return std::string(html);
    custom.emplace(std::move(*compiled));
    pattern = &*custom;
  }
  return pattern->replaceAll(html, [](const Regex::Match& m) {
    int64_t width = 0;
    if (m.hasGroup(2)) width = parsePositive(m.group(2)).value_or(0);
    return imageTag(m.group(1), width);
  });
}

std::string stripPlaceholders(std::string_view text) {
  static const Regex current(placeholderPattern(kPlaceholderPrefix, false));
  static const Regex legacy(placeholderPattern(kLegacyPlaceholderPrefix, false));
  return legacy.replaceAll(current.replaceAll(text, ""), "");
}

std::string normalizeImages(const MediaStorer& store, std::string_view html) {
  std::string collapsed = collapseImages(store, html);
  // Collapsing first turns data URIs into stored tokens and existing tags into placeholders, so
  // the two expansions rebuild every recognised image in one tag form.
  return expandPlaceholders(expandPlaceholders(collapsed, kPlaceholderPrefix), kLegacyPlaceholderPrefix);
}

std::string extensionForDataUrl(std::string_view header) {
  std::string h = toLowerAscii(header);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"png", "png"}, {"jpeg", "jpg"}, {"jpg", "jpg"}, {"gif", "gif"},
      {"webp", "webp"}, {"heic", "heic"}, {"svg", "svg"},
  };
  for (const auto& [needle, extension] : table) {
    // This is a substring search in the lowercased header, and the first table entry found wins,
    // so "image/svg+xml" gives "svg" and an unknown type gives "png".
    if (h.find(needle) != std::string::npos) return std::string(extension);
  }
  return "png";
}

std::string extensionForImageType(std::string_view typeIdentifier) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"public.png", "png"},           {"public.jpeg", "jpg"}, {"com.compuserve.gif", "gif"},
      {"public.heic", "heic"},         {"public.heif", "heic"}, {"com.microsoft.bmp", "bmp"},
      {"public.tiff", "tiff"},         {"org.webmproject.webp", "webp"},
  };
  for (const auto& [type, extension] : table) {
    if (typeIdentifier == type) return std::string(extension);
  }
  return "png";
}

std::string mimeTypeForExtension(std::string_view extension) {
  std::string e = toLowerAscii(extension);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  if (e == "heic") return "image/heic";
  if (e == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::filesystem::path> mediaFile(std::string_view token) {
  if (!isMediaToken(token)) return std::nullopt;
  const std::filesystem::path folder = mediaDirectory().lexically_normal();
  std::filesystem::path file = (folder / std::string(token)).lexically_normal();
  // After lexical normalisation, the folder must be a leading part of the file path, which keeps
  // the result inside the media folder.
  auto [folderEnd, fileIt] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (folderEnd != folder.end()) return std::nullopt;
  // The entry itself must be a regular file: a link planted in the folder
  // would serve whatever it points at.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> thumbnailFile(std::string_view token) {
  auto media = mediaFile(token);
  if (!media) return std::nullopt;
  std::string extension = lowerExtension(token);
  // SVG and GIF files are served as they are, without a thumbnail.
  if (extension == "svg" || extension == "gif") return media;

  std::filesystem::path folder = mediaDirectory() / "thumb";
  std::filesystem::path thumb = folder / (std::string(token) + ".jpg");
  struct stat mediaStat {}, thumbStat {};
  if (::lstat(media->c_str(), &mediaStat) != 0) return media;
  if (::lstat(thumb.c_str(), &thumbStat) == 0 && S_ISREG(thumbStat.st_mode)) {
    const auto& t = thumbStat.st_mtim;
    const auto& m = mediaStat.st_mtim;
    // A thumbnail whose modification time is not earlier than the media file's, compared in
    // seconds and then nanoseconds, is reused; an older one is rebuilt.
    if (t.tv_sec > m.tv_sec || (t.tv_sec == m.tv_sec && t.tv_nsec >= m.tv_nsec)) return thumb;
  }
  auto jpeg = makeJpegThumbnail(*media, kThumbnailMaxSide, kThumbnailQuality);
  // When no thumbnail can be made, the full image serves.
  if (!jpeg) return media;
  // A thumbnail is a cache: when it cannot be written the full image serves.
  (void)records::ensurePrivateDirectory(folder);
  // Written whole through a temporary, so two requests racing here each
  // replace the file in one step.
  if (!writeFileAtomic(thumb, *jpeg, 0600)) return media;
  return thumb;
}

}  // namespace corvane::media
