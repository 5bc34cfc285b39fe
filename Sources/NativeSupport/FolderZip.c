/* A folder packed whole into one ZIP under its own name, with libarchive: the archive a user
 * unpacks on another machine to get the same tree back, permissions included. */
#define _GNU_SOURCE
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "NativeSupport.h"

/* The depth limit also bounds stack use, since each level of recursion holds path buffers of 4096
   bytes. */
enum { folder_block = 65536, folder_path_limit = 4096, folder_depth_limit = 64 };

/* The 0 it returns serves both as the int result of vb_zip_folder and as false in the bool
   helpers. */
static int folder_fail(char **error, const char *text) {
  if (error) *error = strdup(text ? text : "Could not write the ZIP archive.");
  return 0;
}

static int skip_dots(const struct dirent *item) {
  return strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0;
}

/* Writes the header for one folder, link or regular file. `link` is the link's target and is NULL
   for the other two. Only regular files declare a size, because only they are followed by data.
   The mask 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file
   type. */
static bool write_header(struct archive *writer, const char *name, const struct stat *status, const char *link) {
  struct archive_entry *entry = archive_entry_new();
  if (!entry) return false;
  archive_entry_set_pathname(entry, name);
  archive_entry_set_perm(entry, status->st_mode & 07777);
  archive_entry_set_mtime(entry, status->st_mtime, 0);
  if (S_ISDIR(status->st_mode)) {
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_size(entry, 0);
  } else if (link) {
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_symlink(entry, link);
    archive_entry_set_size(entry, 0);
  } else {
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, status->st_size);
  }
  bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
  archive_entry_free(entry);
  return ok;
}

/* Copies from the descriptor to the entry whose header was written last, so it must directly
   follow write_header. */
static bool write_contents(struct archive *writer, int fd) {
  char buffer[folder_block];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (archive_write_data(writer, buffer, (size_t)got) < got) return false;
  }
}

/* Adds `path` as the entry `name` ("top/..."), and a folder's items after it. */
static bool add_item(struct archive *writer, const char *path, const char *name, int depth, char **error) {
  /* The packed folder itself is depth 0, so items down to depth 64 are packed and one at 65 stops
     the whole run. */
  if (depth > folder_depth_limit) return folder_fail(error, "The folder is nested too deeply to pack.");
  struct stat status;
  /* lstat describes a link itself, so links are stored as links and never followed, which also
     keeps link cycles out of the recursion. */
  if (lstat(path, &status) != 0) return folder_fail(error, strerror(errno));
  char entry_name[folder_path_limit];

  if (S_ISLNK(status.st_mode)) {
    char link[folder_path_limit];
    /* readlink adds no terminator, so one byte is held back for it. */
    ssize_t length = readlink(path, link, sizeof link - 1);
    if (length < 0) return folder_fail(error, strerror(errno));
    link[length] = '\0';
    if (!write_header(writer, name, &status, link)) return folder_fail(error, archive_error_string(writer));
    return true;
  }
  if (S_ISREG(status.st_mode)) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return folder_fail(error, strerror(errno));
    struct stat opened;
    /* The path could name something else by now, so the type is checked again on the open file.
       The header uses this second status, which matches the data about to be read. */
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      close(fd);
      return folder_fail(error, "A file changed while it was packed.");
    }
    bool ok = write_header(writer, name, &opened, NULL) && write_contents(writer, fd);
    close(fd);
    /* libarchive has no message when reading the source failed, hence the fallback text. */
    if (!ok) return folder_fail(error, archive_error_string(writer) ? archive_error_string(writer) : "Could not read a file to pack.");
    return true;
  }
  if (!S_ISDIR(status.st_mode)) return folder_fail(error, "Only folders, files and links can be packed.");

  /* The slash belongs only to the folder's own entry. Children are built from `name`, so "top"
     gives "top/" and then "top/a", never "top//a". The buffer can be reused for them because the
     header is already written. */
  int printed = snprintf(entry_name, sizeof entry_name, "%s/", name);
  if (printed < 0 || (size_t)printed >= sizeof entry_name) return folder_fail(error, "A path is too long to pack.");
  if (!write_header(writer, entry_name, &status, NULL)) return folder_fail(error, archive_error_string(writer));

  struct dirent **items = NULL;
  int count = scandir(path, &items, skip_dots, alphasort);
  if (count < 0) return folder_fail(error, strerror(errno));
  bool ok = true;
  /* The loop goes on after a failure only to free the remaining names; `ok` stops further packing. */
  for (int i = 0; i < count; i++) {
    if (ok) {
      char child_path[folder_path_limit];
      int a = snprintf(child_path, sizeof child_path, "%s/%s", path, items[i]->d_name);
      int b = snprintf(entry_name, sizeof entry_name, "%s/%s", name, items[i]->d_name);
      if (a < 0 || (size_t)a >= sizeof child_path || b < 0 || (size_t)b >= sizeof entry_name)
        ok = folder_fail(error, "A path is too long to pack.");
      else
        ok = add_item(writer, child_path, entry_name, depth + 1, error);
    }
    free(items[i]);
  }
  free(items);
  return ok;
}

int vb_zip_folder(const char *folder, const char *zip, char **error) {
  char top[folder_path_limit];
  /* Trailing slashes are dropped so that the last component can be found: "/home/pack//" becomes
     "/home/pack" and gives the name "pack". A lone "/" is kept, yields an empty name and is
     refused below. */
  size_t length = strlen(folder);
  while (length > 1 && folder[length - 1] == '/') length--;
  if (length == 0 || length >= sizeof top) return folder_fail(error, "A path is too long to pack.");
  memcpy(top, folder, length);
  top[length] = '\0';
  const char *slash = strrchr(top, '/');
  const char *name = slash ? slash + 1 : top;
  if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return folder_fail(error, "The folder to pack has no name.");

  /* The file is opened here instead of by libarchive so that exclusive creation and mode 0600
     apply from the start. libarchive does not close a descriptor passed to it, so each path below
     closes it. */
  int fd = open(zip, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return folder_fail(error, strerror(errno));
  struct archive *writer = archive_write_new();
  if (!writer) {
    close(fd);
    return folder_fail(error, NULL);
  }
  if (archive_write_set_format_zip(writer) != ARCHIVE_OK || archive_write_open_fd(writer, fd) != ARCHIVE_OK) {
    int result = folder_fail(error, archive_error_string(writer));
    archive_write_free(writer);
    close(fd);
    return result;
  }
  bool ok = add_item(writer, top, name, 0, error);
  /* Closing the archive writes the ZIP's central directory, so it can fail after all items went
     in. It must come before close(fd), and a later error never replaces an earlier one. */
  if (archive_write_close(writer) != ARCHIVE_OK && ok) ok = folder_fail(error, archive_error_string(writer));
  archive_write_free(writer);
  if (close(fd) != 0 && ok) ok = folder_fail(error, strerror(errno));
  return ok ? 1 : 0;
}
