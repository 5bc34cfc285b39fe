/* The previous library's MongoDB server, reached through mongo-c-driver for the one-time
 * import. Replies come back as relaxed extended JSON text. */
#define _GNU_SOURCE
#include <mongoc/mongoc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "NativeSupport.h"

/* mongoc_init must run once before other driver calls, even when several threads arrive together.
   Both entry points that may come first go through this guard. */
static pthread_once_t initialized = PTHREAD_ONCE_INIT;

static void initialize(void) { mongoc_init(); }

/* Returns a null pointer that suits both the handle and the string results. An empty driver
   message is replaced by the general text. */
static void *fail(char **error, const char *text) {
  if (error) *error = strdup(text && *text ? text : "Native operation failed.");
  return NULL;
}

void *vb_mongo_open(const char *uri, char **error) {
  pthread_once(&initialized, initialize);
  bson_error_t parse_error;
  mongoc_uri_t *address = uri ? mongoc_uri_new_with_error(uri, &parse_error) : NULL;
  /* The driver's own parse message may quote the address, credentials included. */
  if (!address) return fail(error, "Invalid MongoDB connection settings.");
  /* Set after parsing, so these values replace any time-outs given in the connection string. */
  mongoc_uri_set_option_as_int32(address, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000);
  mongoc_uri_set_option_as_int32(address, MONGOC_URI_CONNECTTIMEOUTMS, 5000);
  mongoc_uri_set_option_as_int32(address, MONGOC_URI_SOCKETTIMEOUTMS, 15000);
  mongoc_client_t *client = mongoc_client_new_from_uri(address);
  /* The client keeps its own copy of the address, so this one can be released whether or not the
     client was created. */
  mongoc_uri_destroy(address);
  if (!client) return fail(error, "Could not initialize the native MongoDB client.");
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  return client;
}

char *vb_mongo_command(void *client, const char *database, const char *json, char **error) {
  pthread_once(&initialized, initialize);
  bson_error_t parse_error;
  bson_t *command = json ? bson_new_from_json((const uint8_t *)json, -1, &parse_error) : NULL;
  if (!command) return fail(error, "Invalid database command.");
  /* Checked after parsing, so the parsed command has to be released on this path too. */
  if (!client || !database) {
    bson_destroy(command);
    return fail(error, NULL);
  }
  bson_t reply;
  bson_error_t run_error;
  bool ok = mongoc_client_command_simple((mongoc_client_t *)client, database, command, NULL, &reply,
                                         &run_error);
  bson_destroy(command);
  if (!ok) {
    /* The driver initializes the reply even when the command fails, so it must be destroyed on
       both paths. */
    bson_destroy(&reply);
    return fail(error, run_error.message);
  }
  char *text = bson_as_relaxed_extended_json(&reply, NULL);
  /* The driver's string belongs to bson_free, while callers release results with vb_free, which
     calls free. The copy moves the text to the matching allocator. */
  char *copy = text ? strdup(text) : NULL;
  bson_free(text);
  bson_destroy(&reply);
  if (!copy) return fail(error, NULL);
  return copy;
}

void vb_mongo_close(void *client) {
  if (client) mongoc_client_destroy((mongoc_client_t *)client);
}
