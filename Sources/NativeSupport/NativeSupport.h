#ifndef VB_NATIVE_SUPPORT_H
#define VB_NATIVE_SUPPORT_H
/*
 * The C support layer: chapter archives over libarchive and the previous MongoDB library over
 * mongo-c-driver.
 *
 * Functions return 1 for success and 0 for failure, or a handle / string and NULL. A failed
 * call hands back one error text through its last argument, allocated with malloc; release it
 * with vb_free. Pass NULL there when no text is wanted. All strings are NUL-terminated UTF-8.
 */
#ifdef __cplusplus
extern "C" {
#endif

/* Unpacks a chapter archive into `destination` (an existing folder). Only `chapter.json`, a
 * `media/` folder entry and regular files `media/<safe name>` are accepted; files are created
 * exclusively with mode 0600 inside a `media` folder of mode 0700. Files written before a
 * failure stay on disk: the caller removes the destination. */
int vb_zip_extract(const char *archive, const char *destination, char **error);

/* Writes `source`/chapter.json and every file of `source`/media as a stored ZIP at `zip`. A
 * partly written ZIP stays on disk after a failure: the caller writes to a temporary name. */
int vb_zip_create(const char *source, const char *zip, char **error);

/* Writes the folder `folder` with everything below it as a ZIP at `zip`, under one top entry
 * named after the folder ("name/"): directory entries, regular files and symbolic links, each
 * with its Unix permissions, in name order. `zip` is created anew (it must not exist) with mode
 * 0600, since a package can hold secrets; a partly written ZIP stays on disk after a failure. */
int vb_zip_folder(const char *folder, const char *zip, char **error);

/* Opens a client for a MongoDB connection string, with 5 s server selection and connect
 * time-outs and a 15 s socket time-out. */
void *vb_mongo_open(const char *uri, char **error);

/* Runs one command (JSON text) on `database`; returns the reply as relaxed extended JSON. */
char *vb_mongo_command(void *client, const char *database, const char *json, char **error);

/* Destroys a client from vb_mongo_open; NULL does nothing. */
void vb_mongo_close(void *client);

/* Releases a string this layer returned; NULL does nothing. */
void vb_free(void *text);

#ifdef __cplusplus
}
#endif
#endif
