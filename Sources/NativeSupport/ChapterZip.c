/* Chapter archives: a stored ZIP of `chapter.json` and `media/<name>` entries, read and
 * written with libarchive. All state lives on the caller's stack, so several archives may be
 * read or written at once. */
#define _GNU_SOURCE
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "NativeSupport.h"

/* These are enum constants because C array sizes need constant expressions. The byte limits below
   are 64-bit constants instead, since 40 GiB does not fit in an int. */
enum {
  block_size = 65536,
  path_limit = 4096,
  media_name_limit = 240,
  entry_limit = 20000,
};
static const int64_t total_limit = 42949672960LL;     /* 40 GiB */
static const int64_t manifest_limit = 20971520LL;     /* 20 MiB */
/* Free space that must remain on the volume after an entry of its declared size is written. */
static const int64_t space_margin = 67108864LL;       /* 64 MiB */

/* Returns 0 so that callers can report and return in one statement. The text is a malloc copy, so
   it outlives the libarchive object that a message may come from. */
static int fail(char **error, const char *text) {
  if (error) *error = strdup(text ? text : "Native operation failed.");
  return 0;
}

/* Allows ASCII letters, digits, '-' and '.' only. With no slash allowed, a name cannot lead out of
   the media folder: "take-1.wav" passes, while "a/b.wav" and "my take.wav" are refused. Export
   applies the same test as import, so exported media names are accepted when read back. */
static bool safe_media(const char *name) {
  size_t length = strlen(name);
  if (length < 1 || length > media_name_limit) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

/* Writes all of `length` bytes, retrying partial writes; false when the disk refuses. */
static bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    /* A zero return counts as failure too; retrying it could loop forever. */
    if (written <= 0) return false;
    data += written;
    length -= (size_t)written;
  }
  return true;
}

/* Checks each header completely before creating its file, then copies the data in 64 KiB blocks.
   Any problem sets a message and leaves the loop, so the reader is freed in one place and a
   non-null message means failure. */
int vb_zip_extract(const char *archive_path, const char *destination, char **error) {
  struct archive *reader = archive_read_new();
  if (!reader) return fail(error, NULL);
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, archive_path, block_size) != ARCHIVE_OK) {
    int result = fail(error, archive_error_string(reader));
    archive_read_free(reader);
    return result;
  }

  char path[path_limit];
  char buffer[block_size];
  int printed = snprintf(path, sizeof path, "%s/media", destination);
  /* The result is ignored because the folder may already exist. If it could not be made, opening
     the first media file fails and reports that. */
  if (printed > 0 && (size_t)printed < sizeof path) (void)mkdir(path, 0700);

  int accepted = 0;
  bool media_folder_seen = false;
  int64_t total = 0;
  const char *message = NULL;

  for (;;) {
    struct archive_entry *entry = NULL;
    int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      message = "Unable to read chapter archive.";
      break;
    }
    const char *name = archive_entry_pathname(entry);
    mode_t type = archive_entry_filetype(entry);
    /* The count includes the media folder entry, so the 20,001st entry is refused. Links are
       refused whatever their name, because a link could redirect a later write. */
    if (accepted >= entry_limit || !name || type == AE_IFLNK || archive_entry_symlink(entry) ||
        archive_entry_hardlink(entry)) {
      message = "Unsafe or oversized chapter archive.";
      break;
    }
    /* Only the exact name "media/" marked as a directory is taken here. Any other directory falls
       through to the regular-file test below and is refused. */
    if (strcmp(name, "media/") == 0 && type == AE_IFDIR) {
      if (media_folder_seen) {
        message = "Duplicate archive entry.";
        break;
      }
      media_folder_seen = true;
      accepted++;
      continue;
    }
    bool manifest = strcmp(name, "chapter.json") == 0;
    bool media = strncmp(name, "media/", 6) == 0 && safe_media(name + 6);
    if (type != AE_IFREG || !(manifest || media)) {
      message = "Unsupported or unsafe archive path.";
      break;
    }
    int64_t declared = archive_entry_size(entry);
    /* Comparing with the remaining allowance avoids overflowing a sum. With 30 GiB already read, a
       declared 11 GiB is refused because only 10 GiB remain. */
    if (declared < 0 || declared > total_limit - total || (manifest && declared > manifest_limit)) {
      message = "Chapter archive exceeds its size limit.";
      break;
    }
    struct statvfs volume;
    /* Checked again for each entry, as earlier ones have used up space. A declared 100 MiB needs
       164 MiB available. If the volume can't be queried the check is skipped, and a full disk then
       shows up as a write failure. */
    if (statvfs(destination, &volume) == 0) {
      uint64_t available = (uint64_t)volume.f_bavail * (uint64_t)volume.f_frsize;
      if (available < (uint64_t)declared + (uint64_t)space_margin) {
        message = "Not enough disk space to import this chapter.";
        break;
      }
    }
    printed = snprintf(path, sizeof path, "%s/%s", destination, name);
    if (printed < 0 || (size_t)printed >= sizeof path) {
      message = "Archive path is too long.";
      break;
    }
    /* O_EXCL is what catches duplicates: a second chapter.json, or a repeated media name, finds
       its file already there and fails. */
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      message = "Duplicate entry or unable to create archive media.";
      break;
    }
    accepted++;
    int64_t read_total = 0;
    bool read_error = false;
    bool short_write = false;
    for (;;) {
      la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
      if (got < 0) {
        read_error = true;
        break;
      }
      if (got == 0) break;
      /* Counted before writing, so a block that passes the declared size is noticed while it is
         still in memory. */
      read_total += got;
      /* Never write past what the header declared: the overshooting block is dropped. */
      if (read_total > declared) break;
      if (!write_all(fd, buffer, (size_t)got)) {
        short_write = true;
        break;
      }
    }
    /* Some write errors are reported only at close, so its result counts as part of the write. */
    if (close(fd) != 0) short_write = true;
    /* A failed write also leaves the count short, so it is kept apart to get the disk message
       below. For a declared 70,000 bytes, blocks of 65,536 and 4,464 match; data ending at 60,000
       is reported as corrupt. */
    if (read_error || (!short_write && read_total != declared)) {
      message = "Corrupt or incomplete archive media.";
      break;
    }
    if (short_write) {
      message = "Archive size mismatch or disk write failure.";
      break;
    }
    total += read_total;
  }
  archive_read_free(reader);
  if (message) return fail(error, message);
  return 1;
}

/* Adds one regular file under `name`, which is both its path below `source` and its entry name.
   Type and size come from the open descriptor, so they describe the file that is actually read,
   and a symbolic link fails at open. */
static int add_file(struct archive *writer, const char *source, const char *name, char **error) {
  char path[path_limit];
  int printed = snprintf(path, sizeof path, "%s/%s", source, name);
  if (printed < 0 || (size_t)printed >= sizeof path) return fail(error, "Export path too long.");
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(error, "Export media is missing.");
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return fail(error, "Export requires regular media files.");
  }
  struct archive_entry *entry = archive_entry_new();
  if (!entry) {
    close(fd);
    return fail(error, "Could not write chapter ZIP.");
  }
  archive_entry_set_pathname(entry, name);
  archive_entry_set_size(entry, status.st_size);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  bool header = archive_write_header(writer, entry) == ARCHIVE_OK;
  bool short_write = false;
  /* Starts at -1 so that only a read that reached end of file, which leaves 0, passes the final
     test. */
  ssize_t got = -1;
  if (header) {
    char buffer[block_size];
    for (;;) {
      got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      la_ssize_t written = archive_write_data(writer, buffer, (size_t)got);
      if (written < got) {
        short_write = true;
        break;
      }
    }
  }
  close(fd);
  archive_entry_free(entry);
  if (!header || got != 0 || short_write) return fail(error, "Could not write chapter ZIP.");
  return 1;
}

int vb_zip_create(const char *source, const char *zip, char **error) {
  struct archive *writer = archive_write_new();
  if (!writer) return fail(error, NULL);
  if (archive_write_set_format_zip(writer) != ARCHIVE_OK ||
      archive_write_set_options(writer, "zip:compression=store") != ARCHIVE_OK ||
      archive_write_open_filename(writer, zip) != ARCHIVE_OK) {
    int result = fail(error, archive_error_string(writer));
    archive_write_free(writer);
    return result;
  }

  /* Collects the error text locally, because the caller may pass NULL for `error`. Ownership goes
     to the caller at the end, or the text is freed. */
  char *message = NULL;
  int ok = add_file(writer, source, "chapter.json", &message);
  char path[path_limit];
  int printed = snprintf(path, sizeof path, "%s/media", source);
  DIR *folder = (printed > 0 && (size_t)printed < sizeof path) ? opendir(path) : NULL;
  if (!folder) {
    /* A missing folder replaces whatever chapter.json reported, so the earlier text is released
       first. */
    free(message);
    message = strdup("Export media folder missing.");
    ok = 0;
  } else {
    if (ok) {
      struct dirent *item;
      while ((item = readdir(folder)) != NULL) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        if (!safe_media(item->d_name)) {
          message = strdup("Unsafe export media filename.");
          ok = 0;
          break;
        }
        /* The longest accepted name needs 6 + 240 + 1 = 247 bytes, so it always fits. Raising
           media_name_limit means checking this size. */
        char name[300];
        snprintf(name, sizeof name, "media/%s", item->d_name);
        if (!add_file(writer, source, name, &message)) {
          ok = 0;
          break;
        }
      }
    }
    closedir(folder);
  }
  /* The close stands first in the condition so that it runs after a failure as well. Its own error
     is reported only when nothing failed before, which keeps the first message and does not leak
     it. */
  if (archive_write_close(writer) != ARCHIVE_OK && ok) {
    message = strdup("Could not finish ZIP export.");
    ok = 0;
  }
  archive_write_free(writer);
  if (!ok) {
    if (error) *error = message ? message : strdup("Native operation failed.");
    else free(message);
    return 0;
  }
  return 1;
}

void vb_free(void *text) { free(text); }
