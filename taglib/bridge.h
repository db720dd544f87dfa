/*
 * The tag library's thin layer over the data-exchange library: the
 * notification function the library calls when tag values change, and one
 * function per compound step of the tag client.
 */
#ifndef VYR_TAGLIB_BRIDGE_H
#define VYR_TAGLIB_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include "sim/dx/dx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the value buffer of the notification walk and of every read. */
#define TAGLIB_VALUE_BUFFER 4000

void new_tag_notify(dx_t* dx, const uint8_t* bitmap, void* user_data);
int topic_exists(const char* topic);
int get_topic(dx_t* dx, const char* topic, void* buf, uint32_t buf_size, uint32_t* size, dx_tag_value_type* type,
              uint64_t* timestamp_us);
int get_topic_type(dx_t* dx, const char* topic, dx_tag_value_type* type);
int pub_topic(dx_t* dx, const char* topic, const void* data, uint32_t size, dx_tag_value_type type,
              uint64_t timestamp_us);
int set_topic_type(dx_t* dx, const char* topic, dx_tag_value_type type, dx_tag_access access);
int del_topic(dx_t* dx, const char* topic);
char* get_topic_list(void);
void free_topic_list(char* list);

/* Entry of the tag client, called once per readable changed tag. */
void dxSubCallback(void* user_data, const char* topic, const void* value, uint32_t size, uint16_t type,
                   uint64_t timestamp_us);
/* Entry of the tag client, called once at the end of every notification
 * walk: the values of that walk go to the client's callback as one batch. */
void dxSubWalkEnd(void* user_data);

/* The bus folder ("/dev/shm/bv-dx", relocated for development) written into
 * out, cut to out_size; provided by the tag client. */
void taglib_bus_folder(char* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
