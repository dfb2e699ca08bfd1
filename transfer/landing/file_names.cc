#include "transfer/landing/file_names.h"

#include <array>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace velmora::transfer {
namespace {

constexpr std::array<std::u16string_view, 22> kReservedStems = {
    u"con",  u"prn",  u"aux",  u"nul",  u"com1", u"com2", u"com3", u"com4",
    u"com5", u"com6", u"com7", u"com8", u"com9", u"lpt1", u"lpt2", u"lpt3",
    u"lpt4", u"lpt5", u"lpt6", u"lpt7", u"lpt8", u"lpt9"};

// A Linux file name may hold at most 255 bytes. A name cut to 180 UTF-16
// units can exceed that in UTF-8 (CJK text takes 3 bytes a unit), and its
// part file and numbered variants need room too: a variant adds " (99999)"
// (8 bytes), a part file "." + "." + "-999" + ".velmora-part" (19 bytes)
// and 12 characters of the batch id (up to 36 bytes). So names are cut
// further, on whole code points, to 255 - 8 - 19 - 36 bytes.
constexpr std::size_t kMaxNameBytes = 192;
// When a name is too long in bytes, its extension gives way first, down to
// this many bytes, so that the stem keeps its start and a name never turns
// into a bare, hidden extension.
constexpr std::size_t kMaxExtensionBytes = 40;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDisallowed(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'\\' ||
         c == u'|' || c == u'?' || c == u'*';
}

// The name from outside without its root: "C:" or "\\server\share".
std::u16string_view SkipRootName(std::u16string_view name) {
  if (name.size() >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
    return name.substr(2);
  }
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
    std::size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < name.size() && !IsSeparator(name[i])) ++i;
      if (part == 0 && i < name.size()) ++i;
    }
    return name.substr(i);
  }
  return name;
}

std::size_t Utf8Length(std::u16string_view text) { return platform::ToUtf8(text).size(); }

// Drops the last code point of `text`, never half a surrogate pair.
void DropLastCodePoint(std::u16string* text) {
  if (text->empty()) return;
  const char16_t last = text->back();
  text->pop_back();
  if (last >= 0xDC00 && last <= 0xDFFF && !text->empty() && text->back() >= 0xD800 &&
      text->back() <= 0xDBFF) {
    text->pop_back();
  }
}

// The name as a folder listing will show it once it is on disk: a lone
// surrogate that does not stand for a raw byte becomes U+FFFD, and raw bytes
// that happen to form UTF-8 become the character they spell.
std::u16string AsStoredOnDisk(std::u16string_view name) {
  return platform::FromUtf8(platform::ToUtf8(name));
}

std::size_t CodePointCount(std::u16string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] >= 0xDC00 && text[i] <= 0xDFFF && i > 0 && text[i - 1] >= 0xD800 &&
          text[i - 1] <= 0xDBFF)) {
      ++count;
    }
  }
  return count;
}

std::u16string CutToLength(std::u16string_view text, std::size_t units) {
  std::u16string cut(text.substr(0, units));
  // A cut between the halves of a pair would leave a lone high surrogate.
  if (cut.size() < text.size() && !cut.empty() && cut.back() >= 0xD800 && cut.back() <= 0xDBFF) {
    cut.pop_back();
  }
  return cut;
}

}  // namespace

NameParts SplitFileName(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return {std::u16string(name), {}};
  return {std::u16string(name.substr(0, dot)), std::u16string(name.substr(dot))};
}

std::u16string SanitizeFileName(std::u16string_view proposed, std::u16string_view fallback) {
  std::u16string_view last = SkipRootName(proposed);
  for (std::size_t i = last.size(); i > 0; --i) {
    if (IsSeparator(last[i - 1])) {
      last = last.substr(i);
      break;
    }
  }
  std::u16string name = AsStoredOnDisk(last);
  for (char16_t& c : name) {
    if (IsDisallowed(c)) c = u'_';
  }
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.pop_back();
  const std::size_t first = name.find_first_not_of(u' ');
  name.erase(0, first == std::u16string::npos ? name.size() : first);
  if (name.empty()) name = fallback;

  // Only the part before a ":" counts for stem and extension; after the
  // replacements above that can only matter for the fallback.
  const NameParts parts = SplitFileName(std::u16string_view(name).substr(0, name.find(u':')));
  for (const std::u16string_view reserved : kReservedStems) {
    if (ToLowerCase(parts.stem) == reserved) {
      name.push_back(u'_');
      break;
    }
  }
  if (name.size() > kMaxFileNameLength) {
    if (parts.extension.size() < kMaxExtensionLength) {
      name = CutToLength(parts.stem, kMaxFileNameLength - parts.extension.size()) + parts.extension;
    } else {
      name = CutToLength(parts.stem, kMaxFileNameLength - kMaxExtensionLength) +
             CutToLength(parts.extension, kMaxExtensionLength);
    }
  }
  if (Utf8Length(name) > kMaxNameBytes) {
    NameParts cut = SplitFileName(name);
    const auto too_long = [&] {
      return Utf8Length(cut.stem) + Utf8Length(cut.extension) > kMaxNameBytes;
    };
    while (too_long() && Utf8Length(cut.extension) > kMaxExtensionBytes) {
      DropLastCodePoint(&cut.extension);
    }
    // The stem keeps at least its first character, which is what keeps the
    // file visible.
    while (too_long() && CodePointCount(cut.stem) > 1) DropLastCodePoint(&cut.stem);
    while (too_long()) DropLastCodePoint(&cut.extension);
    if (cut.extension == u".") cut.extension.clear();
    name = cut.stem + cut.extension;
    if (name.empty()) name = u"_";
  }
  // The fallback has not been through the listing's form yet.
  return AsStoredOnDisk(name);
}

std::u16string UniqueTargetPath(std::u16string_view folder, std::u16string_view name) {
  return UniqueTargetPath(folder, name, ReservedName());
}

std::u16string UniqueTargetPath(std::u16string_view folder, std::u16string_view name,
                                const ReservedName& reserved) {
  const auto taken = [&](const std::u16string& path) {
    return (reserved && reserved(path)) || platform::PathExists(path);
  };
  const std::u16string joined = platform::JoinPath(folder, name);
  if (!taken(joined)) return joined;
  const std::u16string extension = SplitFileName(platform::FileNameOf(joined)).extension;
  const std::u16string stem = joined.substr(0, joined.size() - extension.size());
  for (int n = 2; n <= kMaxNameVariant; ++n) {
    const std::string digits = std::to_string(n);
    std::u16string candidate = stem + u" (" + std::u16string(digits.begin(), digits.end()) + u")";
    candidate.append(extension);
    if (!taken(candidate)) return candidate;
  }
  return {};
}

std::u16string ToLowerCase(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lower;
}

std::u16string PathKey(std::u16string_view path) { return platform::PathKey(path); }

bool IsInFolder(std::u16string_view file_path, std::u16string_view folder) {
  const std::u16string parent = platform::ParentPath(file_path);
  if (parent.empty() || folder.empty()) return false;
  platform::FileAttributes parent_found;
  platform::FileAttributes folder_found;
  constexpr platform::Links kFollow = platform::Links::kFollow;
  if (Succeeded(platform::ReadAttributes(parent, &parent_found, kFollow)) &&
      Succeeded(platform::ReadAttributes(std::u16string(folder), &folder_found, kFollow)) &&
      parent_found.identity.inode != 0 && folder_found.identity.inode != 0) {
    return parent_found.identity == folder_found.identity;
  }
  return PathKey(parent) == PathKey(folder);
}

bool IsUnderTempFolder(std::u16string_view path) {
  std::u16string temp = PathKey(platform::TempFolder());
  if (temp.back() != u'/') temp.push_back(u'/');
  const std::u16string key = PathKey(path);
  return key.size() > temp.size() && key.starts_with(temp);
}

FolderSnapshot SnapshotFolder(std::u16string_view folder) {
  FolderSnapshot snapshot;
  const HRESULT hr =
      platform::ListFolder(std::u16string(folder), [&](const platform::DirectoryEntry& entry) {
        if (entry.attributes.is_directory) return;
        FolderEntry found;
        found.Path = platform::JoinPath(folder, entry.name);
        found.CreationTime = entry.attributes.creation_time;
        found.LastWriteTime = entry.attributes.last_write_time;
        found.Size = entry.attributes.size;
        found.Identity = entry.attributes.identity;
        std::u16string key = PathKey(found.Path);
        snapshot.insert_or_assign(std::move(key), std::move(found));
      });
  if (Failed(hr)) return {};  // a partial listing would pass for the whole folder
  return snapshot;
}

bool StoodInSnapshot(const FolderSnapshot& snapshot, std::u16string_view path,
                     const platform::FileIdentity& identity, std::uint64_t drop_began) {
  const auto users = [drop_began](const FolderEntry& entry) {
    return drop_began == 0 || entry.CreationTime < drop_began;
  };
  const auto by_path = snapshot.find(PathKey(path));
  if (by_path != snapshot.end() && users(by_path->second)) return true;
  if (identity == platform::FileIdentity{}) return false;
  for (const auto& [key, entry] : snapshot) {
    if (entry.Identity == identity && users(entry)) return true;
  }
  return false;
}

}  // namespace velmora::transfer
