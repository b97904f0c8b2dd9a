#include "config/secret_box.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QFile>
#include <sodium.h>

namespace secret_box {

const char* const kKeyFileName = "virelo_player.key";
const char* const kSealedPrefix = "sealed1:";
const char* const kSetAsideSuffix = ".unusable";

namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope, whatever the path out.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

QByteArray key_path(const QString& folder) { return QFile::encodeName(folder + "/" + kKeyFileName); }

bool read_all(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What was found at the key path, so a damaged key can be told from one
// replaced meanwhile.
struct KeyFileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// 1: key read; 0: no key file; -1: a key file that cannot be used (`bad`
// then names it when it could be looked at).
int load_key(const QString& folder, Key* key, KeyFileId* bad = nullptr) {
  const QByteArray path = key_path(folder);
  int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    struct stat st;
    if (bad && lstat(path.constData(), &st) == 0) *bad = {st.st_dev, st.st_ino};
    return -1;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok && bad) *bad = {st.st_dev, st.st_ino};
  ok = ok && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size == static_cast<off_t>(key->size());
  // A key others can read protects nothing; take the access back.
  if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  if (ok) ok = read_all(fd, key->data(), key->size());
  close(fd);
  return ok ? 1 : -1;
}

// Writes a fresh key to a private temporary file and links it into place, so
// a reader never sees half a key and two players racing end on one key.
bool create_key(const QString& folder, Key* key) {
  randombytes_buf(key->data(), key->size());
  QByteArray tmpl = key_path(folder) + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = write_all(fd, key->data(), key->size()) && fsync(fd) == 0;
  close(fd);
  if (ok && link(tmpl.constData(), key_path(folder).constData()) != 0) ok = false;
  unlink(tmpl.constData());
  return ok;
}

// Moves a damaged key file (or whatever took its name) out of the way under a
// name of its own, never over another file: values sealed with it can still
// be opened once the user puts it back. False when it stays where it is.
bool set_aside(const QString& folder, const KeyFileId& judged, QByteArray* aside) {
  const QByteArray path = key_path(folder);
  struct stat st;
  if (lstat(path.constData(), &st) != 0) return errno == ENOENT;
  // Another player replaced it since we looked: that one is not ours to move.
  if (st.st_dev != judged.dev || st.st_ino != judged.ino) return false;
  for (int n = 1; n < 100; ++n) {
    *aside = path + kSetAsideSuffix + (n == 1 ? QByteArray() : QByteArray::number(n));
    if (renameat2(AT_FDCWD, path.constData(), AT_FDCWD, aside->constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) break;
  }
  fprintf(stderr, "tavrin_player64: the password key %s cannot be used and cannot be moved aside: %s\n",
          path.constData(), strerror(errno));
  return false;
}

bool usable_key(const QString& folder, Key* key, bool create) {
  KeyFileId bad;
  int r = load_key(folder, key, &bad);
  if (r == 1) return true;
  if (!create) return false;
  QByteArray aside;
  if (r < 0 && !set_aside(folder, bad, &aside)) return load_key(folder, key) == 1;
  if (create_key(folder, key)) {
    if (!aside.isEmpty())
      fprintf(stderr,
              "tavrin_player64: the password key %s could not be used; it is kept as %s and a new key was made\n",
              key_path(folder).constData(), aside.constData());
    return true;
  }
  // Another player may have created it at the same moment.
  return load_key(folder, key) == 1;
}

}  // namespace

bool is_sealed(const QString& stored) { return stored.startsWith(QLatin1String(kSealedPrefix)); }

bool seal(const QString& plain, const QString& folder, QString* stored) {
  stored->clear();
  if (plain.isEmpty()) return true;
  if (!sodium_ready()) return false;
  KeyHolder k;
  if (!usable_key(folder, &k.key, true)) return false;

  const QByteArray msg = plain.toUtf8();
  QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + msg.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(msg.constData()),
                        static_cast<unsigned long long>(msg.size()), nonce, k.key.data());
  *stored = QLatin1String(kSealedPrefix) + QString::fromLatin1(box.toBase64());
  return true;
}

bool open(const QString& stored, const QString& folder, QString* plain) {
  plain->clear();
  if (!is_sealed(stored)) {
    *plain = stored;
    return true;
  }
  if (!sodium_ready()) return false;
  const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
      stored.mid(static_cast<int>(strlen(kSealedPrefix))).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const QByteArray& box = decoded.decoded;
  const int overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (!decoded || box.size() < overhead) return false;
  KeyHolder k;
  if (!usable_key(folder, &k.key, false)) return false;

  const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
  QByteArray msg(box.size() - overhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(msg.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 static_cast<unsigned long long>(box.size() - crypto_secretbox_NONCEBYTES), nonce,
                                 k.key.data()) != 0)
    return false;
  *plain = QString::fromUtf8(msg);
  sodium_memzero(msg.data(), static_cast<size_t>(msg.size()));
  return true;
}

}  // namespace secret_box
