/*
 * Interface of the data-exchange library libbv-dx.so.3 as the tag library uses it.
 *
 * This is our own declaration of the calls, written from what the tag library
 * passes and relies on; the development stand-in in this folder implements it.
 * On a gateway the platform's own libbv-dx.so.3 takes the stand-in's place
 * (the tag library links the library by its soname only).
 *
 * Conventions: texts are zero-terminated; numbers are native byte order;
 * timestamps are microseconds since the epoch.
 */
#ifndef VYR_SIM_DX_DX_H
#define VYR_SIM_DX_DX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DX_API __attribute__((visibility("default")))
#else
#define DX_API
#endif

/* Number of notification slots and size of the notification bitmap: byte 0 is
 * the marker (1), bytes 1..128 hold one bit per slot (slot n: bit n % 8 of
 * byte 1 + n / 8, least significant bit first). */
#define DX_SLOT_COUNT 1024
#define DX_NOTIFY_BITMAP_SIZE (1 + DX_SLOT_COUNT / 8)

typedef struct dx dx_t;
typedef struct dx_tag dx_tag_t;
typedef int32_t dx_tag_value_type;
typedef int32_t dx_tag_access;

/* Called on the library's own thread when values of subscribed tags change. */
typedef void (*dx_new_tag_notify_fn)(dx_t* dx, const uint8_t* bitmap, void* user_data);

/* One node of a slot's tag list (dx_lookup_head). */
typedef struct dx_lookup_node {
  dx_tag_t* tag;
  struct dx_lookup_node* next;
} dx_lookup_node_t;

/* One node of the list of all topics (dx_list_all_topics). */
typedef struct dx_topic_node {
  char* topic;
  struct dx_topic_node* next;
} dx_topic_node_t;

DX_API dx_t* dx_new(const char* name, dx_new_tag_notify_fn notify);
DX_API int dx_destroy(dx_t* dx);
DX_API int dx_set_user_data(dx_t* dx, void* user_data);
DX_API int dx_set_new_tag_notify(dx_t* dx, bool on);

DX_API dx_lookup_node_t* dx_lookup_head(dx_t* dx, int slot);
DX_API dx_tag_t* dx_get_tag(dx_t* dx, const char* topic);
DX_API int dx_tag_need_read(dx_tag_t* tag);
/* 0 with the type and the size of the current value (0 before the first
 * publish) filled in; -1 when the tag's topic cannot be reached. */
DX_API int dx_tag_get_value_info(dx_tag_t* tag, dx_tag_value_type* type, uint32_t* size, void* reserved);
DX_API const char* dx_tag_get_topic(dx_tag_t* tag);
/* Copies the current value into buf; -1 on failure (including a value larger
 * than count), else the number of bytes copied. status 1 means a good value. */
DX_API int dx_tag_read_with_source_params(dx_tag_t* tag, void* buf, uint32_t count, uint32_t* status,
                                          uint64_t* timestamp_us);

DX_API dx_tag_t* dx_tag_consumer_new(dx_t* dx, const char* topic);
DX_API dx_tag_t* dx_tag_provider_new(dx_t* dx, const char* topic, dx_tag_value_type type, uint32_t value_size,
                                     dx_tag_access access);
DX_API uint32_t dx_get_value_size(dx_tag_value_type type, uint32_t max_size);
DX_API int dx_tag_destroy(dx_t* dx, dx_tag_t* tag);
DX_API int dx_tags_destroy(dx_t* dx);

DX_API int dx_pub_topic_instant(dx_t* dx, const char* topic, const void* data, uint32_t size,
                                dx_tag_value_type type, uint64_t timestamp_us);
/* A topic whose names include "+" is a pattern: "+" matches any one name, and
 * the pattern covers every topic of as many names on the bus, those made later
 * and the client's own included. Only changes after the call are notified for
 * topics that exist at the time. dx_unsub_topic takes the same pattern. */
DX_API int dx_sub_topic(dx_t* dx, const char* topic);
DX_API int dx_unsub_topic(dx_t* dx, const char* topic);

DX_API dx_topic_node_t* dx_list_all_topics(void);
DX_API void dx_free_list_all_topics(dx_topic_node_t* list);
DX_API void dx_dump_dict(dx_t* dx);
DX_API uint64_t dx_get_timestamp_us(void);

/* Stand-in only (not used by the tag library): the slot a topic falls in. */
DX_API int dx_topic_slot(const char* topic);

#ifdef __cplusplus
}
#endif

#endif
