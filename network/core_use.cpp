#include "network/core_use.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace vlm::network {

namespace {

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// A path of /proc/self/mountinfo, where space, tab, newline and backslash are octal escapes.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whole text as one positive integer, or as "max" (nullopt, as anything else that is not one).
std::optional<std::int64_t> PositiveNumber(const std::string& text) {
  std::istringstream in(text);
  std::int64_t value = 0;
  if (!(in >> value) || value <= 0) return std::nullopt;
  std::string rest;
  if (in >> rest) return std::nullopt;
  return value;
}

struct Hierarchy {
  bool v2 = false;
  // The cgroup the mount shows at its top, and where it is mounted.
  std::string mountRoot;
  std::string mountPoint;
};

// The quota of one cgroup directory in cores, if it sets one.
std::optional<double> QuotaOf(const std::filesystem::path& dir, bool v2) {
  if (v2) {
    const std::optional<std::string> max = ReadFile(dir / "cpu.max");
    if (!max) return std::nullopt;
    const std::vector<std::string> fields = Split(max->substr(0, max->find('\n')), ' ');
    if (fields.size() != 2) return std::nullopt;
    const auto quota = PositiveNumber(fields[0]);
    const auto period = PositiveNumber(fields[1]);
    if (!quota || !period) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
  }
  const std::optional<std::string> quotaText = ReadFile(dir / "cpu.cfs_quota_us");
  const std::optional<std::string> periodText = ReadFile(dir / "cpu.cfs_period_us");
  if (!quotaText || !periodText) return std::nullopt;
  // -1 is no quota.
  const auto quota = PositiveNumber(*quotaText);
  const auto period = PositiveNumber(*periodText);
  if (!quota || !period) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The directories from the process's cgroup in this hierarchy up to the mount's top.
std::vector<std::filesystem::path> DirsIn(const std::filesystem::path& root,
                                          const Hierarchy& hierarchy, const std::string& cgroup) {
  // Without a cgroup namespace the mount's top is the container's own cgroup, and the process's
  // path starts with it; where it does not, the mount's top is all that can be read.
  std::string below;
  const std::string& top = hierarchy.mountRoot;
  if (top == "/") {
    below = cgroup;
  } else if (cgroup.compare(0, top.size(), top) == 0 &&
             (cgroup.size() == top.size() || cgroup[top.size()] == '/')) {
    below = cgroup.substr(top.size());
  }
  std::filesystem::path dir = std::filesystem::path(hierarchy.mountPoint).relative_path();
  const std::filesystem::path mount = dir;
  for (const std::string& part : Split(below, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    dir /= part;
  }
  std::vector<std::filesystem::path> dirs;
  for (;;) {
    dirs.push_back(root / dir);
    if (dir == mount || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return dirs;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseRunDelay(const std::string& text) {
  std::istringstream in(text);
  std::int64_t ran = 0;
  std::int64_t waited = 0;
  if (!(in >> ran >> waited) || ran < 0 || waited < 0) return std::nullopt;
  return std::chrono::nanoseconds(waited);
}

CoreUse ThreadCoreUse() {
  CoreUse use;
  // The clock, not schedstat's first number: that one lags by up to a scheduler tick.
  timespec spent{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent) == 0) {
    use.ran = std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
  }
  if (const std::optional<std::string> text = ReadFile("/proc/thread-self/schedstat")) {
    use.waited = ParseRunDelay(*text);
  }
  return use;
}

namespace {

// Where a controller's limits may be set for this process: from its cgroup up to the top, in the
// v2 hierarchy and in v1's hierarchy of that controller.
std::vector<CgroupDir> ControllerDirs(const std::filesystem::path& root,
                                          const std::string& controller) {
  std::vector<CgroupDir> dirs;
  const std::optional<std::string> mountinfo = ReadFile(root / "proc/self/mountinfo");
  const std::optional<std::string> cgroups = ReadFile(root / "proc/self/cgroup");
  if (!mountinfo || !cgroups) return dirs;

  std::optional<Hierarchy> v1;
  std::optional<Hierarchy> v2;
  for (const std::string& line : Split(*mountinfo, '\n')) {
    const std::vector<std::string> fields = Split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // Before the dash: id, parent, device, root, mount point, options, optional fields; after
    // it: file system type, source, super options.
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    const std::vector<std::string> options = Split(*(dash + 3), ',');
    Hierarchy hierarchy{type == "cgroup2", Unescape(fields[3]), Unescape(fields[4])};
    if (type == "cgroup2" && !v2) {
      v2 = hierarchy;
    } else if (type == "cgroup" && !v1 &&
               std::find(options.begin(), options.end(), controller) != options.end()) {
      v1 = hierarchy;
    }
  }

  const auto take = [&dirs](const std::vector<std::filesystem::path>& found, bool v2) {
    for (const std::filesystem::path& path : found) dirs.push_back({path, v2});
  };
  for (const std::string& line : Split(*cgroups, '\n')) {
    // id:controllers:path, where the path may itself hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    const std::vector<std::string> names = Split(controllers, ',');
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      if (v2) take(DirsIn(root, *v2, path), true);
    } else if (std::find(names.begin(), names.end(), controller) != names.end()) {
      if (v1) take(DirsIn(root, *v1, path), false);
    }
  }
  return dirs;
}

// v1 writes "no limit" as the largest multiple of the page size below 2^63.
constexpr std::int64_t kV1Unlimited = std::int64_t{1} << 62;

}  // namespace

CgroupQuota::CgroupQuota(const std::filesystem::path& root) {
  dirs_ = ControllerDirs(root, "cpu");
}

CgroupMemoryLimit::CgroupMemoryLimit(const std::filesystem::path& root) {
  for (const CgroupDir& dir : ControllerDirs(root, "memory")) {
    const std::filesystem::path file = dir.path / (dir.v2 ? "memory.max" : "memory.limit_in_bytes");
    const std::optional<std::string> text = ReadFile(file);
    if (!text) continue;
    // "max" on v2.
    const std::optional<std::int64_t> limit = PositiveNumber(*text);
    if (!limit || (!dir.v2 && *limit >= kV1Unlimited)) continue;
    if (!bytes_ || *limit < *bytes_) {
      bytes_ = limit;
      source_ = "/" + file.lexically_relative(root).string();
    }
  }
}

std::optional<double> CgroupQuota::Cores() const {
  std::optional<double> limit;
  for (const CgroupDir& dir : dirs_) {
    if (const std::optional<double> quota = QuotaOf(dir.path, dir.v2)) {
      limit = limit ? std::min(*limit, *quota) : *quota;
    }
  }
  return limit;
}

}  // namespace vlm::network
