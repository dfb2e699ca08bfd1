#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto/credential.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr char kMagic[4] = {'V', 'L', 'R', 'C'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeaderSize = 5;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr char kKeyFileName[] = "retry.key";

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Wipes the key from memory when it goes out of scope.
struct KeyBytes {
  unsigned char bytes[kKeySize];
  ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The key is only as secret as the files that hold it: anything another user
// owns, or that group or others may read or replace, could hold a key chosen
// by someone else, so it is refused rather than repaired.
bool IsPrivate(const struct stat& st) { return st.st_uid == ::getuid() && (st.st_mode & 077) == 0; }

// The user's data folder rather than the runtime folder: a sealed credential
// must still open after a logout, and $XDG_RUNTIME_DIR goes with the session.
std::string KeyFolder() {
  const std::u16string data = UserDataFolder();
  return data.empty() ? std::string() : ToUtf8(data) + "/velmora";
}

// Creates every missing folder of `path` with mode 0700. Folders that exist
// keep their mode; the caller checks the last one, which holds the key.
HRESULT MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return HResultFromErrnoForPath(errno, part);
    }
  }
  return S_OK;
}

// The checks run on the open descriptor, not on the name, so a file swapped
// in between the check and the read cannot pass; O_NOFOLLOW keeps a link
// planted at the name from pointing the read elsewhere.
HRESULT ReadKeyFile(const std::string& path, KeyBytes* key) {
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Descriptor() < 0) return HResultFromErrnoForPath(errno, path);
  struct stat st;
  if (::fstat(fd.Descriptor(), &st) != 0) return HResultFromErrno(errno);
  if (!S_ISREG(st.st_mode) || !IsPrivate(st)) return E_ACCESSDENIED;
  if (st.st_size != static_cast<off_t>(kKeySize)) return kHrInvalidData;
  size_t got = 0;
  if (Failed(ReadWhole(fd.Descriptor(), key->bytes, kKeySize, &got)) || got != kKeySize) {
    return kHrInvalidData;
  }
  return S_OK;
}

// Makes a key under a temporary name and links it into place. link() never
// replaces, so when two processes race the loser simply reads the winner's key.
// The key is fsynced before it is published: a key lost in a crash after a
// credential was sealed with it would make that credential unreadable.
HRESULT CreateKeyFile(const std::string& folder, const std::string& path) {
  KeyBytes fresh;
  if (RAND_bytes(fresh.bytes, sizeof fresh.bytes) != 1) return E_FAIL;
  std::string temp = folder + "/.retry.key.XXXXXX";
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return HResultFromErrnoForPath(errno, temp);
  File fd(raw);
  HRESULT hr = ::fchmod(fd.Descriptor(), 0600) == 0 ? S_OK : HResultFromErrno(errno);
  if (Succeeded(hr)) hr = WriteWhole(fd.Descriptor(), fresh.bytes, sizeof fresh.bytes);
  if (Succeeded(hr)) hr = fd.Sync();
  if (Succeeded(hr) && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    hr = HResultFromErrnoForPath(errno, path);
  }
  ::unlink(temp.c_str());
  if (Succeeded(hr)) {
    File dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Descriptor() >= 0) ::fsync(dir.Descriptor());
  }
  return hr;
}

HRESULT UserKey(KeyBytes* key) {
  const std::string folder = KeyFolder();
  if (folder.empty()) return E_ACCESSDENIED;
  HRESULT hr = MakeFolders(folder);
  if (Failed(hr)) return hr;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return HResultFromErrnoForPath(errno, folder);
  if (!S_ISDIR(st.st_mode) || !IsPrivate(st)) return E_ACCESSDENIED;

  const std::string path = folder + "/" + kKeyFileName;
  // Read first and create only when missing: a damaged or foreign key is an
  // error to report, never a reason to make a new one, which would silently
  // orphan every credential sealed under the old one.
  hr = ReadKeyFile(path, key);
  if (hr != HResultFromWin32(win32::kFileNotFound)) return hr;
  hr = CreateKeyFile(folder, path);
  if (Failed(hr)) return hr;
  return ReadKeyFile(path, key);
}

// The header is authenticated with the description, so a blob cannot be
// moved to another purpose or relabelled with another version unnoticed.
std::string AssociatedData(std::string_view description) {
  std::string aad(kMagic, sizeof kMagic);
  aad.push_back(static_cast<char>(kVersion));
  aad.append(description);
  return aad;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

HRESULT SealForUser(std::string_view plain, std::string_view description, std::string* sealed) {
  sealed->clear();
  KeyBytes key;
  HRESULT hr = UserKey(&key);
  if (Failed(hr)) return hr;

  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  // A fresh random nonce for every seal: GCM under one key loses both secrecy
  // and integrity if a nonce is ever used twice, and a counter would need
  // state shared by every process of the user.
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return E_FAIL;
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return E_OUTOFMEMORY;
  const std::string aad = AssociatedData(description);
  std::string cipher(plain.size() + kTagSize, '\0');
  auto* cipher_bytes = reinterpret_cast<unsigned char*>(cipher.data());
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher_bytes, &len, Bytes(plain),
                        static_cast<int>(plain.size())) != 1) {
    return E_FAIL;
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher_bytes + total, &len) != 1) return E_FAIL;
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher_bytes + total) != 1) {
    return E_FAIL;
  }
  cipher.resize(static_cast<size_t>(total) + kTagSize);
  out += cipher;
  *sealed = std::move(out);
  return S_OK;
}

HRESULT OpenSealedForUser(std::string_view sealed, std::string_view description,
                          std::string* plain) {
  plain->clear();
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize ||
      std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0 ||
      static_cast<unsigned char>(sealed[4]) != kVersion) {
    return kHrInvalidData;
  }
  KeyBytes key;
  HRESULT hr = UserKey(&key);
  if (Failed(hr)) return hr;

  const auto* nonce = Bytes(sealed.substr(kHeaderSize, kNonceSize));
  const std::string_view body =
      sealed.substr(kHeaderSize + kNonceSize, sealed.size() - kHeaderSize - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  const std::string aad = AssociatedData(description);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return E_OUTOFMEMORY;
  std::string out(body.size(), '\0');
  auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out_bytes, &len, Bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return kHrInvalidData;
  }
  int total = len;
  // The tag is checked here: a wrong key or any altered byte ends in failure.
  if (EVP_DecryptFinal_ex(ctx.get(), out_bytes + total, &len) != 1) {
    // The plain text decrypted so far is unauthenticated: it must not be
    // returned, nor left in memory.
    OPENSSL_cleanse(out.data(), out.size());
    return kHrInvalidData;
  }
  total += len;
  out.resize(static_cast<size_t>(total));
  *plain = std::move(out);
  return S_OK;
}

HRESULT WritePrivateFile(const std::u16string& path, std::string_view bytes) {
  return ReplaceWithPrivateFile(path, bytes, ReplaceFlush::kContentAndName);
}

bool IsOwnedRegularFile(const std::u16string& path) {
  struct stat st;
  return ::lstat(ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

}  // namespace velmora::platform
