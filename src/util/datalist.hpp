// A singly linked list of pointers whose record and nodes live in a private arena of large heap
// blocks, with optional typed elements made and copied through a type descriptor.
// No heap call per element: nodes come from the arena and are recycled through free_nodes.
#pragma once

#include <cstdarg>
#include <cstdint>

struct memblk {
    memblk* next;       // the block obtained before this one (older), or null
    uint32_t capacity;  // usable bytes of the data area
    uint32_t avail;     // bytes of the data area not yet handed out
};

struct typeinfo {
    const char* name;
    int32_t size;
    int (*init)(void* obj, va_list args);
    void (*free)(void* obj);
    int (*copy)(void* dst, const void* src);
};

struct datalist_node {
    const typeinfo* type;  // null for a plain element
    void* data;
    datalist_node* next;
};

struct datalist {
    memblk* blocks;
    int32_t count;
    int32_t refcount;
    datalist_node* head;
    datalist_node* tail;
    datalist_node* free_nodes;
};

extern const typeinfo __int_typeinfo;
extern const typeinfo __datalist_typeinfo;

// Largest single arena request, in bytes; larger ones abort the process.
constexpr uint32_t MEMBLK_MAX_REQUEST = 65528;

void* memblk_alloc(memblk** chain, uint32_t size);
void memblk_free(memblk** chain);

datalist* create_datalist();
int datalist_init(void* list, va_list args);
datalist* datalist_ref(datalist* list);
void datalist_free(datalist* list);
void* datalist_allocmem(datalist* list, uint32_t size);
int32_t datalist_size(const datalist* list);
int datalist_insert(datalist* list, int32_t pos, void* data);
void* datalist_insert_type(datalist* list, int32_t pos, const typeinfo* type);
int datalist_append(datalist* list, void* data);
void* datalist_append_type(datalist* list, const typeinfo* type);
int datalist_remove_data(datalist* list, const void* data);
int datalist_remove(datalist* list, int32_t pos);
int datalist_getdata(const datalist* list, int32_t pos, void** out);
datalist_node* datalist_first(const datalist* list);
datalist_node* datalist_last(const datalist* list);
datalist_node* datalist_next(const datalist_node* node);
void* datalist_itdata(const datalist_node* node);
int32_t datalist_copy(datalist* dst, const datalist* src);

void* type_create(const typeinfo* type, ...);
void type_free(const typeinfo* type, void* obj);
int32_t type_copy(const typeinfo* type, void* dst, const void* src);
void* type_clone(const typeinfo* type, const void* src);
