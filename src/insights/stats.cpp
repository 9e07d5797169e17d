/*
 * Keeps the usage tallies in a cache that the serial queue owns, loading it lazily from a JSON
 * file. record and recordDestination post closures that change the cache on that queue; the file
 * is then written either once after a burst of changes or at once when a milestone is announced.
 * Readers such as snapshot, totals, insights, topDestinations and mergeRemote run synchronously on
 * the queue, so they see every change posted before them. Each change prunes per-day data to the
 * last kHistoryDays local days, and each record call also checks the milestone table so a
 * threshold is announced once.
 */
#include "insights/stats.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <set>

#include "bridge/shell_hooks.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "records/app_log.h"
#include "records/private_files.h"

namespace corvane::insights {

namespace {

// Upper bound on the bytes read from the record file: 32 << 20 is 32 MiB.
constexpr size_t kMaxFileBytes = size_t{32} << 20;
constexpr const char* kFileName = "stats.json";
// A file we could not read or decode is moved aside (stats.json.corrupt, then
// .corrupt.2 …) before the first write, so a damaged record can still be
// recovered by hand.

int64_t clampCounter(int64_t v) { return std::clamp(v, -kMaxCounter, kMaxCounter); }

// Saturating add: on int64 overflow the result goes to the bound on the side of b's sign;
// otherwise the sum is clamped. For example, a = kMaxCounter and b = 5 give kMaxCounter, not a
// larger value.
int64_t addCounter(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxCounter : -kMaxCounter;
  return clampCounter(sum);
}

// Negative session counts credit nothing. The division test catches products beyond kMaxCounter
// before they are computed, so the multiplication never overflows.
int64_t timeSavedSeconds(int64_t focusSessions) {
  int64_t sessions = std::max<int64_t>(focusSessions, 0);
  if (sessions > kMaxCounter / kSecondsPerFocusSession) return kMaxCounter;
  return sessions * kSecondsPerFocusSession;
}

// A counter as stored or sent: any JSON number, truncated and clamped to the
// counter range; anything else is absent.
std::optional<int64_t> readCounter(const Json* v) {
  // A missing member reads as absent, not as zero; readCounterOr0 is where zero is substituted.
  if (!v) return std::nullopt;
  auto n = finiteSaturatedInteger(*v);
  return n ? std::optional<int64_t>(clampCounter(*n)) : std::nullopt;
}

int64_t readCounterOr0(const Json& object, std::string_view key) {
  return readCounter(member(object, key)).value_or(0);
}

// Remote figures are never negative: a negative count is nonsense, not a debt.
int64_t readRemoteCounter(const Json& object, std::string_view key) {
  return std::max<int64_t>(readCounterOr0(object, key), 0);
}

// The eight daily keys, in record order, with their member pointers.
struct CounterField {
  const char* key;
  int64_t DailyStats::*field;
};
// readDaily, encodeDaily, addDaily and the insights day entries all walk this table, so a new
// daily counter needs an entry here as well as a DailyStats field.
constexpr std::array<CounterField, 8> kDailyFields{{
    {"thoughts", &DailyStats::thoughts},
    {"words", &DailyStats::words},
    {"clips", &DailyStats::clips},
    {"followups", &DailyStats::followups},
    {"documents", &DailyStats::documents},
    {"builds", &DailyStats::builds},
    {"summons", &DailyStats::summons},
    {"focusSessions", &DailyStats::focusSessions},
}};

// Like CounterField but for StatsData totals; decodeStats, encodeStats and mergeRemote walk the
// table below, which adds activeDays to the eight daily keys.
struct TotalField {
  const char* key;
  int64_t StatsData::*field;
};
// The totals a remote merge may raise, in order.
constexpr std::array<TotalField, 9> kTotalFields{{
    {"thoughts", &StatsData::thoughts},
    {"words", &StatsData::words},
    {"clips", &StatsData::clips},
    {"followups", &StatsData::followups},
    {"documents", &StatsData::documents},
    {"builds", &StatsData::builds},
    {"summons", &StatsData::summons},
    {"focusSessions", &StatsData::focusSessions},
    {"activeDays", &StatsData::activeDays},
}};

// Local data keeps negative counters as stored, while remote data floors each one at zero.
DailyStats readDaily(const Json& object, bool remote) {
  DailyStats d;
  for (const auto& f : kDailyFields)
    d.*f.field = remote ? readRemoteCounter(object, f.key) : readCounterOr0(object, f.key);
  return d;
}

Json encodeDaily(const DailyStats& d) {
  Json out = Json::object();
  for (const auto& f : kDailyFields) out[f.key] = d.*f.field;
  return out;
}

// Each of the eight fields is added with saturation, so a huge delta pins the day's counter at the
// bound rather than wrapping.
void addDaily(DailyStats& into, const DailyStats& delta) {
  for (const auto& f : kDailyFields) into.*f.field = addCounter(into.*f.field, delta.*f.field);
}

// Copies the stored totals and adds the two derived figures: the saved time comes from the focus
// sessions, and focusKept repeats the summons count.
Stats::Totals totalsOf(const StatsData& d) {
  Stats::Totals t;
  t.thoughts = d.thoughts;
  t.words = d.words;
  t.clips = d.clips;
  t.followups = d.followups;
  t.documents = d.documents;
  t.builds = d.builds;
  t.summons = d.summons;
  t.focusSessions = d.focusSessions;
  t.activeDays = d.activeDays;
  t.timeSavedSeconds = timeSavedSeconds(d.focusSessions);
  t.focusKept = d.summons;
  return t;
}

Json encodeTotals(const Stats::Totals& t) {
  Json out = Json::object();
  out["thoughts"] = t.thoughts;
  out["words"] = t.words;
  out["clips"] = t.clips;
  out["followups"] = t.followups;
  out["documents"] = t.documents;
  out["builds"] = t.builds;
  out["summons"] = t.summons;
  out["focusSessions"] = t.focusSessions;
  out["activeDays"] = t.activeDays;
  out["timeSavedSeconds"] = t.timeSavedSeconds;
  out["focusKept"] = t.focusKept;
  return out;
}

// Falls back to UTC when local conversion fails. When both fail it returns false and leaves the
// outputs as the caller set them; dayKey and lastDays preset them to 1970-01-01.
bool localDate(WallTime t, int& year, unsigned& month, unsigned& day) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // localtime_r reads the zone only once per process; a change of the
  // system's zone (travel) should move the day boundary too.
  ::tzset();
  std::tm tm{};
  // Both calls fill tm only on success, so tm is meaningful only if one of them returned non-null.
  if (!::localtime_r(&tt, &tm) && !::gmtime_r(&tt, &tm)) return false;
  year = tm.tm_year + 1900;
  month = static_cast<unsigned>(tm.tm_mon + 1);
  day = static_cast<unsigned>(tm.tm_mday);
  return true;
}

std::string formatDay(int year, unsigned month, unsigned day) {
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
}

// Set form of lastDays, used for membership tests when pruning and windowing. Day keys are
// zero-padded, so they also sort in date order.
std::set<std::string> daySet(WallTime now, int n) {
  auto keys = lastDays(now, n);
  return std::set<std::string>(keys.begin(), keys.end());
}

// An empty id means the process default locale; otherwise the id is passed to ICU as given.
icu::Locale resolveLocale(std::string_view id) {
  icu::Locale loc = id.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(id).c_str());
  // The C/POSIX locale of a bare environment formats without grouping; the
  // user expects plain English there.
  std::string language = loc.getLanguage();
  // ICU reports the C locale's language as "c". A bogus or language-less locale also falls back,
  // so formatCount always gets a usable locale.
  if (loc.isBogus() || language.empty() || language == "c" || std::string_view(loc.getVariant()) == "POSIX")
    return icu::Locale("en_US");
  return loc;
}

}  // namespace

// ---- helpers

std::string dayKey(WallTime t) {
  // The 1970-01-01 defaults become the key only when localDate fails.
  int y = 1970;
  unsigned m = 1, d = 1;
  localDate(t, y, m, d);
  return formatDay(y, m, d);
}

// A non-positive n gives an empty list.
std::vector<std::string> lastDays(WallTime now, int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  int y = 1970;
  unsigned m = 1, d = 1;
  localDate(now, y, m, d);
  // Calendar arithmetic on the date itself: no time of day, so DST never
  // skips or repeats a day.
  const std::chrono::sys_days today{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  out.reserve(static_cast<size_t>(n));
  // a counts down from n-1, so the output is oldest first; with n = 3 it yields today-2, today-1,
  // today.
  for (int a = n - 1; a >= 0; --a) {
    std::chrono::year_month_day ymd{today - std::chrono::days{a}};
    out.push_back(formatDay(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day())));
  }
  return out;
}

// A fresh formatter is built on each call. The status is shared by formatting and string
// conversion, so any ICU failure leaves out empty.
std::string formatCount(int64_t value, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = icu::number::NumberFormatter::withLocale(resolveLocale(locale));
  icu::UnicodeString text = formatter.formatInt(value, status).toString(status);
  std::string out;
  if (U_SUCCESS(status)) text.toUTF8String(out);
  // An empty result, whether from failure or otherwise, falls back to plain std::to_string, so the
  // answer is never empty.
  if (out.empty()) out = std::to_string(value);
  return out;
}

// Minutes are always shown and seconds only when nonzero; negative input is treated as zero. 7200
// gives h=2, m=0, r=0, so "2h 0m", and 59 gives "0m 59s".
std::string formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, r = seconds % 60;
  if (seconds < 3600) return r == 0 ? fmt::format("{}m", m) : fmt::format("{}m {}s", m, r);
  return r == 0 ? fmt::format("{}h {}m", h, m) : fmt::format("{}h {}m {}s", h, m, r);
}

// Totals, the last active day, celebrated keys, daily history, destination counts and names are
// each read independently. A wrong-typed or missing key leaves that part at its default without
// rejecting the rest.
StatsData decodeStats(std::string_view text, bool* decoded) {
  StatsData data;
  if (decoded) *decoded = false;
  auto parsed = parseJson(text);
  // Valid JSON that is not an object counts as undecodable, just like a parse failure.
  if (!parsed || !parsed->is_object()) return data;
  if (decoded) *decoded = true;
  const Json& root = *parsed;

  for (const auto& f : kTotalFields) data.*f.field = readCounterOr0(root, f.key);
  if (const Json* v = member(root, "lastActiveDay"); v && v->is_string()) data.lastActiveDay = v->get<std::string>();
  if (const Json* v = member(root, "celebrated"); v && v->is_array()) {
    for (const auto& item : *v)
      if (item.is_string()) data.celebrated.push_back(item.get<std::string>());
  }
  if (const Json* v = member(root, "history"); v && v->is_object()) {
    for (const auto& [day, counters] : v->items())
      if (counters.is_object()) data.history[day] = readDaily(counters, false);
  }
  if (const Json* v = member(root, "destHistory"); v && v->is_object()) {
    for (const auto& [day, dests] : v->items()) {
      if (!dests.is_object()) continue;
      // A day whose value is an object creates an entry even if none of its counts are numbers, so
      // an empty map can appear for that day.
      auto& entry = data.destHistory[day];
      for (const auto& [id, count] : dests.items())
        if (auto c = readCounter(&count)) entry[id] = *c;
    }
  }
  if (const Json* v = member(root, "destNames"); v && v->is_object()) {
    for (const auto& [id, name] : v->items())
      if (name.is_string()) data.destNames[id] = name.get<std::string>();
  }
  return data;
}

// Writes the same keys decodeStats reads, so an encode-then-decode round trip keeps every field.
std::string encodeStats(const StatsData& data) {
  Json out = Json::object();
  for (const auto& f : kTotalFields) {
    // activeDays is skipped here and written once below, alongside the other non-counter fields.
    if (std::string_view(f.key) == "activeDays") continue;
    out[f.key] = data.*f.field;
  }
  out["activeDays"] = data.activeDays;
  out["lastActiveDay"] = data.lastActiveDay;
  out["celebrated"] = data.celebrated;
  Json history = Json::object();
  for (const auto& [day, counters] : data.history) history[day] = encodeDaily(counters);
  out["history"] = std::move(history);
  Json dest = Json::object();
  for (const auto& [day, counts] : data.destHistory) {
    Json entry = Json::object();
    for (const auto& [id, count] : counts) entry[id] = count;
    dest[day] = std::move(entry);
  }
  out["destHistory"] = std::move(dest);
  Json names = Json::object();
  for (const auto& [id, name] : data.destNames) names[id] = name;
  out["destNames"] = std::move(names);
  return dumpCompact(out);
}

// ---- Stats

Stats::Stats() : Stats(Options{}) {}

// Each option that is left unset falls back to a default: a new serial queue, the system clock, or
// the data directory. The file path is derived from the chosen directory, so directory_ must be
// initialised before file_, as the member order ensures.
Stats::Stats(Options options)
    : queue_(options.queue ? std::move(options.queue) : std::make_shared<SerialQueue>("com.corvane.stats")),
      clock_(options.clock ? options.clock : &systemClock()),
      directory_(options.directory.empty() ? dataDirectory() : std::move(options.directory)),
      file_(directory_ / kFileName),
      locale_(std::move(options.locale)) {}

// flush drains the queue and writes any pending save before members are destroyed, so closures
// still queued never outlive the cache they touch.
Stats::~Stats() { flush(); }

namespace {
// Stats work runs on its queue or inside a getter, with no caller that could
// take a failure: an exception (out of memory, a JSON type error) is logged
// and only that one step is lost.
template <class Step>
void guarded(std::string_view step, Step&& run) noexcept {
  try {
    run();
  } catch (const std::exception& e) {
    try {
      records::appLog(records::LogLevel::Error, "stats", std::string(step) + " failed: " + e.what());
    } catch (...) {  // the log line itself could not be built; nothing is left to tell
    }
  } catch (...) {
    try {
      records::appLog(records::LogLevel::Error, "stats", std::string(step) + " failed");
    } catch (...) {  // as above
    }
  }
}

}  // namespace

// runSync waits for everything posted earlier. The pending check then catches a save that
// scheduleSave queued behind this marker, and that later task finds savePending_ false and skips.
void Stats::flush() {
  // A coalesced save is posted from inside a change, so it can sit behind this
  // marker; write it here rather than return before the file is current.
  queue_->runSync([this] {
    guarded("save", [this] {
      if (savePending_) save();
    });
  });
}

// Loads once per instance; after that, every caller on the queue shares the cached record and
// mutations go straight into it.
StatsData& Stats::load() {
  if (cache_) return *cache_;
  auto text = readFileLimited(file_, kMaxFileBytes);
  bool decoded = false;
  if (text) {
    cache_ = std::make_unique<StatsData>(decodeStats(*text, &decoded));
    // Text that is not a JSON object is marked for moving aside on the next save, rather than
    // being overwritten.
    fileUndecodable_ = !decoded;
  } else {
    cache_ = std::make_unique<StatsData>();
    std::error_code ec;
    // No text was read. If something still exists at the path, including a dangling symlink, it is
    // treated as damaged and moved aside; a missing file just starts empty.
    fileUndecodable_ = std::filesystem::exists(std::filesystem::symlink_status(file_, ec));
  }
  return *cache_;
}

// Must run on the queue. It writes the whole record each time, and nothing is written if load has
// never run.
void Stats::save() {
  // The flag is cleared first, so any change after this point schedules a fresh save even if this
  // write fails.
  savePending_ = false;
  if (!cache_) return;
  // A failed write is logged and otherwise ignored: the counters live on in
  // the cache for this run and the next change writes them again.
  if (auto made = records::ensurePrivateDirectory(directory_); !made) {
    records::logWriteFailure(made, "stats", "stats not saved");
    return;
  }
  // The damaged file is moved aside once, before the first write replaces it; the flag is cleared
  // even if moving fails, so later saves do not retry.
  if (fileUndecodable_) {
    // Earlier copies stay (.corrupt.2 …): a second damage must not erase the first.
    if (auto aside = moveAsideCorrupt(file_)) ::chmod(aside->c_str(), 0600);
    fileUndecodable_ = false;
  }
  records::logWriteFailure(records::writePrivateFile(encodeStats(*cache_), file_), "stats", "stats not saved");
}

// Coalesces: while a save is queued, further changes only mark themselves covered by it.
void Stats::scheduleSave() {
  if (savePending_) return;
  savePending_ = true;
  // Runs after every change queued so far: a burst of records costs one write.
  queue_->post([this] {
    guarded("save", [this] {
      if (savePending_) save();  // flush() may have written it already
    });
  });
}

// History and destination days outside the last kHistoryDays local days are dropped, then names
// whose id no longer appears on any kept day.
void Stats::prune(StatsData& data) const {
  const auto keep = daySet(clock_->now(), kHistoryDays);
  std::erase_if(data.history, [&](const auto& entry) { return !keep.count(entry.first); });
  std::erase_if(data.destHistory, [&](const auto& entry) { return !keep.count(entry.first); });
  // The views point into destHistory keys, which remain valid because only destNames is erased
  // below.
  std::set<std::string_view> used;
  for (const auto& [day, counts] : data.destHistory)
    for (const auto& [id, count] : counts) used.insert(id);
  std::erase_if(data.destNames, [&](const auto& entry) { return !used.count(entry.first); });
}

// Appends a "metric:threshold" key to data.celebrated for every newly reached threshold. It
// returns one JSON payload per row that gained any, carrying the highest new threshold of that
// row.
std::vector<std::string> Stats::checkMilestones(StatsData& data) const {
  const std::string& loc = locale_;
  auto count = [&loc](int64_t n) { return formatCount(n, loc); };
  // Rows are checked in this order, and the payloads follow it. The time-saved thresholds are 1,
  // 5, 10 and 25 focus sessions' worth of seconds (1395 × 1, 5, 10, 25).
  const std::vector<Milestone> table = {
      {"thoughts", "Thoughts cleared", data.thoughts, {25, 100, 500, 1000},
       [&](int64_t n) { return count(n) + " thoughts cleared from your head — kept, not lost."; }},
      {"words", "Thoughts cleared", data.words, {5000, 25000, 100000},
       [&](int64_t n) { return count(n) + " words kept here."; }},
      {"clips", "Clips kept", data.clips, {50, 250, 1000},
       [&](int64_t n) { return count(n) + " clips saved from around the web."; }},
      {"followups", "Follow-ups lined up", data.followups, {25, 100},
       [&](int64_t n) { return count(n) + " follow-ups lined up."; }},
      {"documents", "Shipped", data.documents, {10, 50, 200},
       [&](int64_t n) { return count(n) + " documents made from your notes."; }},
      {"builds", "Shipped", data.builds, {5, 25, 100},
       [&](int64_t n) { return count(n) + " Corvane AI runs from your notes."; }},
      {"focusKept", "Tray helped you focus", data.summons, {100, 500, 1000, 5000},
       [&](int64_t n) { return "Tray helped you focus — you brought it up " + count(n) + " times."; }},
      {"timeSaved", "Time saved", timeSavedSeconds(data.focusSessions), {1395, 6975, 13950, 34875},
       [](int64_t s) { return formatDuration(s) + " of focus time protected."; }},
      {"activeDays", "Showed up", data.activeDays, {7, 30, 100, 365},
       [&](int64_t n) { return "You've shown up " + count(n) + " days."; }},
  };

  // A lookup set over the stored keys; a key loaded twice from disk is still announced only once.
  std::set<std::string> celebrated(data.celebrated.begin(), data.celebrated.end());
  std::vector<std::string> payloads;
  for (const auto& row : table) {
    // Thresholds ascend, so the loop stops at the first one not yet reached. If thoughts jumps
    // from 0 to 120, both thoughts:25 and thoughts:100 are stored, but only one payload is sent,
    // with threshold 100.
    int64_t highest = -1;
    for (int64_t t : row.thresholds) {
      if (row.value < t) break;
      std::string key = row.metric + ":" + std::to_string(t);
      // A threshold already celebrated is skipped without breaking, so a higher, newer one in the
      // same row can still be announced.
      if (!celebrated.insert(key).second) continue;
      data.celebrated.push_back(std::move(key));
      highest = t;
    }
    // -1 means no new threshold in this row.
    if (highest < 0) continue;
    payloads.push_back("{\"pillar\":" + jsonStringLiteral(row.pillar) + ",\"metric\":" + jsonStringLiteral(row.metric) +
                       ",\"value\":" + std::to_string(row.value) + ",\"threshold\":" + std::to_string(highest) +
                       ",\"message\":" + jsonStringLiteral(row.msg(row.value)) + "}");
  }
  return payloads;
}

// Both steps are guarded. A failure to enqueue loses the change at the caller, and a throwing
// change loses only itself on the queue, where load() runs first so the change always gets the
// cached record.
void Stats::post(std::function<void(StatsData&)> change) {
  // Counting never takes the queue or the caller down; this one change is lost.
  guarded("count", [&] {
    queue_->post([this, change = std::move(change)] { guarded("count", [&] { change(load()); }); });
  });
}

void Stats::record(int64_t thoughts, int64_t words, int64_t clips, int64_t followups, int64_t documents,
                   int64_t builds, int64_t summons, int64_t focusSessions) {
  record(DailyStats{thoughts, words, clips, followups, documents, builds, summons, focusSessions});
}

void Stats::record(const DailyStats& deltas) {
  post([this, deltas](StatsData& data) {
    data.thoughts = addCounter(data.thoughts, deltas.thoughts);
    data.words = addCounter(data.words, deltas.words);
    data.clips = addCounter(data.clips, deltas.clips);
    data.followups = addCounter(data.followups, deltas.followups);
    data.documents = addCounter(data.documents, deltas.documents);
    data.builds = addCounter(data.builds, deltas.builds);
    data.summons = addCounter(data.summons, deltas.summons);
    data.focusSessions = addCounter(data.focusSessions, deltas.focusSessions);

    // The key is taken when the change runs on the queue, not when record was called. Any
    // difference from lastActiveDay, including a clock moved back to an earlier day, counts as a
    // new active day.
    const std::string today = dayKey(clock_->now());
    if (data.lastActiveDay != today) {
      data.lastActiveDay = today;
      data.activeDays = addCounter(data.activeDays, 1);
    }
    // operator[] creates today's entry with zeros if absent, then adds the deltas to it.
    addDaily(data.history[today], deltas);
    prune(data);
    auto payloads = checkMilestones(data);
    // An announced milestone is on disk before the page hears of it, so it is
    // never announced twice; plain counting coalesces its writes.
    if (payloads.empty()) scheduleSave();
    else save();
    // Events go out only after save() above has stored the celebrated keys, so a crash after
    // emitting cannot repeat the announcement.
    for (const auto& payload : payloads) bridge::emitEvent("stat:milestone", payload);
  });
}

// Counts one clip for today under id. A name that is not empty overwrites the stored display name.
void Stats::recordDestination(std::string id, std::string name) {
  if (id.empty()) return;
  post([this, id = std::move(id), name = std::move(name)](StatsData& data) {
    // Both map levels are created on first use, so the count starts from zero.
    auto& count = data.destHistory[dayKey(clock_->now())][id];
    count = addCounter(count, 1);
    if (!name.empty()) data.destNames[id] = name;
    prune(data);
    scheduleSave();
  });
}

// The caller gets a copy taken on the queue; if loading or copying throws, it sees a default,
// empty StatsData.
StatsData Stats::snapshot() {
  StatsData copy;
  // On failure the caller sees empty statistics rather than an exception.
  queue_->runSync([&] { guarded("read", [&] { copy = load(); }); });
  return copy;
}

// Sums each destination's counts over the last kDestinationWindowDays local days of the copied
// record, ranks them, and returns at most limit entries; a limit of zero or below gives none.
std::vector<Stats::Destination> Stats::topDestinations(int limit) {
  StatsData data = snapshot();
  const auto window = daySet(clock_->now(), kDestinationWindowDays);
  struct Use {
    int64_t total = 0;
    // This view and the map keys below point into the strings of `data`, which outlives every use
    // in this function.
    std::string_view lastDay;
  };
  // Days whose key is outside the window are skipped below.
  std::map<std::string_view, Use> uses;
  for (const auto& [day, counts] : data.destHistory) {
    if (!window.count(day)) continue;
    for (const auto& [id, count] : counts) {
      Use& use = uses[id];
      use.total = addCounter(use.total, count);
      if (day > use.lastDay) use.lastDay = day;
    }
  }
  std::vector<std::pair<std::string_view, Use>> ranked(uses.begin(), uses.end());
  // Highest total first, then the later last use; the id only makes the rest stable.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.total != b.second.total) return a.second.total > b.second.total;
    if (a.second.lastDay != b.second.lastDay) return a.second.lastDay > b.second.lastDay;
    return a.first < b.first;
  });
  std::vector<Destination> out;
  // n is the smaller of the number of ranked ids and the non-negative limit.
  const size_t n = std::min(ranked.size(), static_cast<size_t>(std::max(limit, 0)));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string id(ranked[i].first);
    auto name = data.destNames.find(id);
    out.push_back({id, name == data.destNames.end() ? std::string() : name->second, ranked[i].second.total});
  }
  return out;
}

// Taken from a snapshot, so it includes every change posted before the call.
Stats::Totals Stats::totals() { return totalsOf(snapshot()); }

// Builds the JSON by hand with the same keys and order as encodeTotals; doubled braces are literal
// braces in fmt.
std::string Stats::totalsJSON() {
  Totals t = totals();
  return fmt::format(
      "{{\"thoughts\":{},\"words\":{},\"clips\":{},\"followups\":{},\"documents\":{},\"builds\":{},"
      "\"summons\":{},\"focusSessions\":{},\"activeDays\":{},\"timeSavedSeconds\":{},\"focusKept\":{}}}",
      t.thoughts, t.words, t.clips, t.followups, t.documents, t.builds, t.summons, t.focusSessions, t.activeDays,
      t.timeSavedSeconds, t.focusKept);
}

// Days run from the earliest stored history day, or kHistoryDays ago if that is later, through
// today. Days with no entry appear with zero counters.
Stats::InsightsView Stats::insights() {
  StatsData data = snapshot();
  InsightsView view;
  view.totals = totalsOf(data);
  // With no history, only the totals are returned and days stays empty.
  if (data.history.empty()) return view;
  const std::string& first = data.history.begin()->first;
  for (auto& key : lastDays(clock_->now(), kHistoryDays)) {
    // Zero-padded keys compare as dates, so days before the first recorded one are left out rather
    // than shown as zeros.
    if (key < first) continue;
    auto it = data.history.find(key);
    view.days.push_back({std::move(key), it == data.history.end() ? DailyStats{} : it->second});
  }
  return view;
}

// The same view as insights(), serialised; the daily counters use the kDailyFields keys and add a
// "date" key.
std::string Stats::insightsJSON() {
  std::string json = "null";  // what the page gets when the view cannot be built
  guarded("insights", [&] {
    InsightsView view = insights();
    Json days = Json::array();
    for (const auto& day : view.days) {
      Json entry = Json::object();
      entry["date"] = day.date;
      for (const auto& f : kDailyFields) entry[f.key] = day.counters.*f.field;
      days.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["totals"] = encodeTotals(view.totals);
    out["days"] = std::move(days);
    json = dumpCompact(out);
  });
  return json;
}

// Parsing and filtering happen on the calling thread; only the merge itself runs on the queue.
bool Stats::mergeRemote(std::string_view bytes) {
  auto parsed = parseJson(bytes);
  if (!parsed || !parsed->is_object()) return false;
  const Json empty = Json::object();
  const Json* totals = member(*parsed, "totals");
  // A missing or non-object "totals" is read through an empty object, so every remote total reads
  // as 0 and never raises a local one.
  if (!totals || !totals->is_object()) totals = &empty;
  // Each day object stands on its own: a stray non-object entry is skipped.
  std::vector<const Json*> days;
  if (const Json* d = member(*parsed, "days"); d && d->is_array()) {
    for (const auto& day : *d)
      if (day.is_object()) days.push_back(&day);
  }

  // Set only inside the queue step. runSync has returned before the value is read below.
  bool changed = false;
  queue_->runSync([&] {
    guarded("cloud merge", [&] {
      StatsData& data = load();
      for (const auto& f : kTotalFields) {
        // Each total only ever rises to the remote value. With a local 10 and a remote 7, nothing
        // changes; with a remote 12, the local total becomes 12.
        int64_t remote = readRemoteCounter(*totals, f.key);
        if (data.*f.field < remote) {
          data.*f.field = remote;
          changed = true;
        }
      }
      // Days outside the kept window would be pruned straight away; taking
      // them would only report a change that does not stick.
      const auto window = daySet(clock_->now(), kHistoryDays);
      for (const Json* day : days) {
        const Json* date = member(*day, "date");
        if (!date || !date->is_string()) continue;
        const std::string key = date->get<std::string>();
        // A remote day is taken only if it falls within the kept window and the local history has
        // no entry for it yet; local days always win.
        if (!window.count(key) || data.history.count(key)) continue;
        DailyStats counters = readDaily(*day, true);
        // A day whose counters are all zero is skipped, so it neither adds an empty entry nor
        // reports a change.
        if (counters == DailyStats{}) continue;
        data.history[key] = counters;
        changed = true;
      }
      // A merge that changed something is written at once, not coalesced, so the caller's true is
      // backed by the file.
      if (changed) {
        prune(data);
        save();
      }
    });
  });
  return changed;
}

}  // namespace corvane::insights
