/*
 * Combines data-exchange library calls into single steps for the tag client and turns change
 * notifications into client callbacks. A notification walks the changed slots, hands over each
 * readable value through dxSubCallback and closes with dxSubWalkEnd. The functions that work on a
 * topic look its tag up on the handle first and differ when there is none: reading may create a
 * consumer, asking for the type fails, and deleting counts as done.
 */
#include "taglib/bridge.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Highest type code accepted; both the notification walk and the calls below refuse anything
   outside 0 to 13. */
#define MAX_TYPE 13
#define PATH_BUFFER 4096

void new_tag_notify(dx_t* dx, const uint8_t* bitmap, void* user_data) {
  uint8_t value[TAGLIB_VALUE_BUFFER];
  /* The first byte must be 1 for the slot bits after it to be used; otherwise the walk ends
     without calling dxSubWalkEnd. */
  if (!bitmap || bitmap[0] != 1) return;
  for (int slot = 0; slot < DX_SLOT_COUNT; ++slot) {
    /* Slot bits start at byte 1, lowest bit first: slot 10 is bit 2 of bitmap[2]. */
    if (!(bitmap[1 + slot / 8] & (1u << (slot % 8)))) continue;
    /* A slot can chain several tags, so its bit does not tell which one changed; dx_tag_need_read
       picks those to read. */
    for (dx_lookup_node_t* node = dx_lookup_head(dx, slot); node; node = node->next) {
      dx_tag_t* tag = node->tag;
      dx_tag_value_type type = 0;
      uint32_t size = 0;
      uint32_t status = 0;
      uint64_t ts = 0;
      const char* topic;
      if (!tag || !dx_tag_need_read(tag)) continue;
      if (dx_tag_get_value_info(tag, &type, &size, NULL) != 0 || type < 0 || type > MAX_TYPE) continue;
      /* A value larger than the buffer is skipped, never read past it. */
      if (size > sizeof value) continue;
      topic = dx_tag_get_topic(tag);
      ts = 0;
      if (dx_tag_read_with_source_params(tag, value, size, &status, &ts) == -1 || status != 1) continue;
      if (!topic || !user_data || size == 0) continue;
      /* value is reused for the next tag, so the callback must be done with these bytes before it
         returns. */
      dxSubCallback(user_data, topic, value, size, (uint16_t)type, ts);
    }
  }
  /* Called even when no tag was delivered, so the receiver has to cope with an empty walk. */
  if (user_data) dxSubWalkEnd(user_data);
}

/* A topic names nested levels below the bus folder; one holding a ".." level
 * would name a file outside it and never exists on the bus. */
static int escapes_bus(const char* topic) {
  const char* p = topic;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    /* Compares whole levels: "a/../b" is refused, while "a..b" and "..." pass. */
    if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

int topic_exists(const char* topic) {
  char folder[PATH_BUFFER];
  char path[PATH_BUFFER];
  struct stat st;
  if (!topic || escapes_bus(topic)) return 0;
  taglib_bus_folder(folder, sizeof folder);
  /* A path that does not fit the buffer names no file of the bus. */
  if (snprintf(path, sizeof path, "%s/%s", folder, topic) >= (int)sizeof path) return 0;
  return stat(path, &st) == 0 ? 1 : 0;
}

int get_topic(dx_t* dx, const char* topic, void* buf, uint32_t buf_size, uint32_t* size, dx_tag_value_type* type,
              uint64_t* timestamp_us) {
  uint32_t status = 0;
  dx_tag_t* tag = dx_get_tag(dx, topic);
  if (!tag) {
    /* Checked before making a consumer, so asking for a topic with no file on the bus fails
       without creating a tag. */
    if (!topic_exists(topic)) return -1;
    tag = dx_tag_consumer_new(dx, topic);
    if (!tag) {
      fprintf(stderr, "dx_tag_consumer_new fail\n");
      return -1;
    }
  }
  /* Writes straight into the caller's size and type, so these may have changed even when the call
     fails; use them only after a 0. */
  if (dx_tag_get_value_info(tag, type, size, NULL) != 0 || *size == 0 || *type < 0 || *type > MAX_TYPE) return -1;
  /* A value larger than the buffer cannot be read whole: a library that
     truncates it would leave the caller decoding past the buffer. */
  if (*size > buf_size) return -1;
  if (dx_tag_read_with_source_params(tag, buf, buf_size, &status, timestamp_us) == -1 || status != 1) return -1;
  return 0;
}

int get_topic_type(dx_t* dx, const char* topic, dx_tag_value_type* type) {
  dx_tag_t* tag = dx_get_tag(dx, topic);
  if (!tag) return -1;
  if (dx_tag_get_value_info(tag, type, NULL, NULL) != 0 || *type < 0 || *type > MAX_TYPE) return -1;
  return 0;
}

int pub_topic(dx_t* dx, const char* topic, const void* data, uint32_t size, dx_tag_value_type type,
              uint64_t timestamp_us) {
  dx_tag_t* tag = dx_get_tag(dx, topic);
  if (tag) {
    dx_tag_value_type held = 0;
    /* -2 is kept for a type mismatch, which the tag client reports with its own message. If the
       held type cannot be read, publishing goes ahead. */
    if (dx_tag_get_value_info(tag, &held, NULL, NULL) == 0 && held != type) return -2;
  }
  return dx_pub_topic_instant(dx, topic, data, size, type, timestamp_us);
}

int set_topic_type(dx_t* dx, const char* topic, dx_tag_value_type type, dx_tag_access access) {
  dx_tag_t* tag;
  uint32_t value_size;
  if (type < 0 || type > MAX_TYPE) return -4;
  tag = dx_get_tag(dx, topic);
  if (tag) {
    dx_tag_value_type held = 0;
    /* A tag already of this type is kept, so repeating the call changes nothing; one of another
       type is destroyed and provided anew. */
    if (dx_tag_get_value_info(tag, &held, NULL, NULL) == 0 && held == type) return 0;
    dx_tag_destroy(dx, tag);
  }
  value_size = dx_get_value_size(type, TAGLIB_VALUE_BUFFER);
  if (value_size == 0) {
    fprintf(stderr, "zero value size\n");
    return -1;
  }
  /* These types get the full buffer size whatever the library reported. The notification walk's
     buffer is equally large, so such a value still fits there. */
  if (type == 11 || type == 12 || type == 13) value_size = TAGLIB_VALUE_BUFFER;
  dx_tag_provider_new(dx, topic, type, value_size, access);
  return 0;
}

int del_topic(dx_t* dx, const char* topic) {
  dx_tag_t* tag = dx_get_tag(dx, topic);
  /* A missing tag counts as deleted, so the call can be repeated. */
  if (!tag) return 0;
  return dx_tag_destroy(dx, tag);
}

char* get_topic_list(void) {
  dx_topic_node_t* list = dx_list_all_topics();
  dx_topic_node_t* node;
  size_t total = 0;
  char* text;
  char* at;
  /* An empty list is an allocated empty string, which leaves NULL to mean that memory ran out. */
  if (!list) return calloc(1, 1);
  /* Each topic counts its length plus a newline: "a/b/c" and "d/e/f" make 12. A node without a
     topic still takes one newline. */
  for (node = list; node; node = node->next) total += (node->topic ? strlen(node->topic) : 0) + 1;
  /* One byte more than topics and newlines, for the terminating zero. */
  text = malloc(total + 1);
  if (!text) {
    dx_free_list_all_topics(list);
    return NULL;
  }
  at = text;
  for (node = list; node; node = node->next) {
    size_t len = node->topic ? strlen(node->topic) : 0;
    if (len) memcpy(at, node->topic, len);
    at += len;
    *at++ = '\n';
  }
  *at = '\0';
  /* Turns the last newline into the end of the text, so splitting at newlines gives no extra empty
     entry. */
  if (at > text) at[-1] = '\0';
  dx_free_list_all_topics(list);
  return text;
}

/* Releases the text with the same C library that allocated it in get_topic_list. */
void free_topic_list(char* list) { free(list); }
