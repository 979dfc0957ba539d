/*
 * Keeps a linked list whose nodes are cut from a chain of heap blocks, and makes, copies and frees
 * typed objects through hooks. Insertions take a node from get_node and link it with place;
 * removals unlink it and hand it to recycle, which keeps it for the next insertion. Blocks go back
 * to the heap only all together, when the list is freed. Typed elements are separate heap objects
 * from type_create, and a list can itself be such an element through its own type descriptor.
 */
#include "util/datalist.hpp"

#include <cstdlib>
#include <cstring>

#include "util/log.hpp"

namespace {

constexpr uint32_t kHeader = sizeof(memblk);

unsigned char* data_area(memblk* b) { return reinterpret_cast<unsigned char*>(b) + kHeader; }

// Smallest power of two >= 4096 that holds the block header and size bytes. The header is
// three words: 12 bytes on a 32-bit build, 16 on a 64-bit one.
uint32_t block_size_for(uint32_t size) {
    // On a 64-bit build a block of 4096 holds 4080 bytes, so a request of 4081 moves up to 8192.
    uint32_t bytes = 4096;
    while (bytes - kHeader < size) bytes <<= 1;
    return bytes;
}

// The node's next is null either way: cleared here on reuse, or zero from calloc in fresh arena
// memory. place relies on that when the node becomes the last one. Null means that no block could
// be obtained.
datalist_node* get_node(datalist* list) {
    datalist_node* node = list->free_nodes;
    if (node != nullptr) {
        list->free_nodes = node->next;
        node->next = nullptr;
        return node;
    }
    return static_cast<datalist_node*>(memblk_alloc(&list->blocks, sizeof(datalist_node)));
}

// The caller must have unlinked the node first, since next is overwritten here to chain it into
// free_nodes. What data pointed at is not touched.
void recycle(datalist* list, datalist_node* node) {
    node->type = nullptr;
    node->data = nullptr;
    node->next = list->free_nodes;
    list->free_nodes = node;
    --list->count;
}

// Positions outside the list are clamped to its ends, and the count is raised here and nowhere
// else.
void place(datalist* list, int32_t pos, datalist_node* node) {
    if (list->count == 0) {
        list->head = list->tail = node;
    } else if (pos <= 0) {
        // A negative position counts as the front.
        node->next = list->head;
        list->head = node;
    } else if (pos >= list->count) {
        list->tail->next = node;
        list->tail = node;
    } else {
        datalist_node* prev = list->head;
        // Stops at the node before the wanted position: for pos 2 the loop runs once and prev is
        // the node at index 1.
        for (int32_t i = 1; i < pos; ++i) prev = prev->next;
        node->next = prev->next;
        prev->next = node;
    }
    ++list->count;
}

// Runs an init hook with no extra arguments.
int run_init(const typeinfo* type, void* obj, ...) {
    va_list ap;
    va_start(ap, obj);
    int r = type->init(obj, ap);
    va_end(ap);
    return r;
}

bool valid_pos(const datalist* list, int32_t pos) {
    return list != nullptr && pos >= 0 && pos < list->count;
}

}  // namespace

// Without hooks, an object of this type starts zeroed and is copied with memcpy.
const typeinfo __int_typeinfo = {"int", 4, nullptr, nullptr, nullptr};

namespace {
void datalist_free_hook(void* list) { datalist_free(static_cast<datalist*>(list)); }
int datalist_copy_hook(void* dst, const void* src) {
    return datalist_copy(static_cast<datalist*>(dst), static_cast<const datalist*>(src));
}
}  // namespace

// Lets a list be an element of another list: the record is then a heap object of its own, and its
// arena starts empty until the first node is needed.
const typeinfo __datalist_typeinfo = {"datalist", static_cast<int32_t>(sizeof(datalist)),
                                      datalist_init, datalist_free_hook, datalist_copy_hook};

// Takes the first block with enough room, newest first, and adds a block when none has it. Pieces
// cannot be given back one by one. Returns null for a null chain or when the heap gives no block.
void* memblk_alloc(memblk** chain, uint32_t size) {
    if (chain == nullptr) return nullptr;
    uint32_t rounded = (size + 3u) & ~3u;
    // The second test catches wrap-around: a size of 4294967294 plus 3 wraps to 1, which is
    // rounded down to 0 and would pass the limit.
    if (rounded > MEMBLK_MAX_REQUEST || rounded < size) {
        ATA_LOG(INFO, "requested block size exceeds the maximun limit(%d): %d",
                static_cast<int>(MEMBLK_MAX_REQUEST), static_cast<int>(rounded));
        std::abort();
    }
    for (memblk* b = *chain; b != nullptr; b = b->next) {
        if (b->avail >= rounded) {
            // The used part lies at the front, so capacity - avail is the offset of the first free
            // byte.
            void* p = data_area(b) + (b->capacity - b->avail);
            b->avail -= rounded;
            return p;
        }
    }
    uint32_t bytes = block_size_for(rounded);
    auto* b = static_cast<memblk*>(std::calloc(1, bytes));
    if (b == nullptr) return nullptr;
    b->capacity = bytes - kHeader;
    b->avail = b->capacity - rounded;
    b->next = *chain;
    *chain = b;
    return data_area(b);
}

void memblk_free(memblk** chain) {
    if (chain == nullptr) return;
    memblk* b = *chain;
    *chain = nullptr;
    while (b != nullptr) {
        memblk* older = b->next;
        std::free(b);
        b = older;
    }
}

// The list record is the first piece cut from its own arena, so freeing the blocks frees the
// record with them.
datalist* create_datalist() {
    memblk* arena = nullptr;
    auto* list = static_cast<datalist*>(memblk_alloc(&arena, sizeof(datalist)));
    if (list == nullptr) return nullptr;
    std::memset(list, 0, sizeof(*list));
    list->blocks = arena;
    return list;
}

int datalist_init(void* list, va_list) {
    std::memset(list, 0, sizeof(datalist));
    return 0;
}

datalist* datalist_ref(datalist* list) {
    ++list->refcount;
    return list;
}

// refcount counts the extra holders, not the first one: after one datalist_ref the first call only
// lowers it to 0 and the second frees the blocks.
void datalist_free(datalist* list) {
    if (list == nullptr) return;
    if (list->refcount > 0) {
        --list->refcount;
        return;
    }
    // For a list from create_datalist the record itself lies in the arena.
    memblk* arena = list->blocks;
    // Cleared before the blocks go, because a record inside the arena must not be written to
    // afterwards.
    list->blocks = nullptr;
    memblk_free(&arena);
}

// The memory stays valid until the list's blocks are freed; removing elements does not release it.
void* datalist_allocmem(datalist* list, uint32_t size) { return memblk_alloc(&list->blocks, size); }

int32_t datalist_size(const datalist* list) { return list->count; }

int datalist_insert(datalist* list, int32_t pos, void* data) {
    datalist_node* node = get_node(list);
    if (node == nullptr) return -1;
    node->type = nullptr;
    node->data = data;
    place(list, pos, node);
    return 0;
}

// The object is made before the node, so a failure at either step leaves the list's order and
// count unchanged.
void* datalist_insert_type(datalist* list, int32_t pos, const typeinfo* type) {
    void* obj = type_create(type);
    if (obj == nullptr) return nullptr;
    datalist_node* node = get_node(list);
    if (node == nullptr) {
        type_free(type, obj);
        return nullptr;
    }
    node->type = type;
    node->data = obj;
    place(list, pos, node);
    return obj;
}

// Passing the count as the position leads place straight to the tail, without a walk.
int datalist_append(datalist* list, void* data) { return datalist_insert(list, list->count, data); }

void* datalist_append_type(datalist* list, const typeinfo* type) {
    return datalist_insert_type(list, list->count, type);
}

// Compares the pointers, not what they point at, and removes only the first match; -1 when there
// is none.
int datalist_remove_data(datalist* list, const void* data) {
    datalist_node* prev = nullptr;
    for (datalist_node* n = list->head; n != nullptr; prev = n, n = n->next) {
        if (n->data != data) continue;
        if (prev == nullptr) list->head = n->next;
        else prev->next = n->next;
        // When the only node goes, prev is null, so head and tail both end up null.
        if (list->tail == n) list->tail = prev;
        recycle(list, n);
        return 0;
    }
    return -1;
}

int datalist_remove(datalist* list, int32_t pos) {
    if (!valid_pos(list, pos)) return -1;
    datalist_node* prev = nullptr;
    datalist_node* n = list->head;
    for (int32_t i = 0; i < pos; ++i) {
        prev = n;
        n = n->next;
    }
    if (prev == nullptr) list->head = n->next;
    else prev->next = n->next;
    if (list->tail == n) list->tail = prev;
    recycle(list, n);
    return 0;
}

int datalist_getdata(const datalist* list, int32_t pos, void** out) {
    // On a bad position *out keeps its old value.
    if (!valid_pos(list, pos)) return -1;
    datalist_node* n = list->head;
    for (int32_t i = 0; i < pos; ++i) n = n->next;
    *out = n->data;
    return 0;
}

datalist_node* datalist_first(const datalist* list) { return list->head; }
datalist_node* datalist_last(const datalist* list) { return list->tail; }
// Read the next node before removing the current one: a recycled node's next leads into
// free_nodes.
datalist_node* datalist_next(const datalist_node* node) { return node->next; }
void* datalist_itdata(const datalist_node* node) { return node->data; }

// Appends to what dst already holds and returns its new total: 3 elements copied to a list of 2
// give 5. Typed elements get objects of their own, while plain ones share the pointer. After -1,
// the elements appended so far remain in dst.
int32_t datalist_copy(datalist* dst, const datalist* src) {
    for (datalist_node* n = src->head; n != nullptr; n = n->next) {
        if (n->type != nullptr) {
            void* obj = datalist_append_type(dst, n->type);
            if (obj == nullptr || type_copy(n->type, obj, n->data) < 0) return -1;
        } else {
            datalist_append(dst, n->data);
        }
    }
    return dst->count;
}

// The arguments after type go to the init hook. The hook gets uninitialised memory and must set
// every field itself; a negative result discards the object.
void* type_create(const typeinfo* type, ...) {
    void* obj = std::malloc(static_cast<size_t>(type->size));
    if (obj == nullptr) return nullptr;
    if (type->init == nullptr) {
        std::memset(obj, 0, static_cast<size_t>(type->size));
        return obj;
    }
    va_list ap;
    va_start(ap, type);
    int r = type->init(obj, ap);
    va_end(ap);
    if (r < 0) {
        std::free(obj);
        return nullptr;
    }
    return obj;
}

void type_free(const typeinfo* type, void* obj) {
    if (obj == nullptr) return;
    if (type->free != nullptr) type->free(obj);
    std::free(obj);
}

// Negative means failure. A plain memcpy returns the size, so callers test for below zero and not
// for nonzero.
int32_t type_copy(const typeinfo* type, void* dst, const void* src) {
    if (type->copy != nullptr) return type->copy(dst, src);
    std::memcpy(dst, src, static_cast<size_t>(type->size));
    return type->size;
}

void* type_clone(const typeinfo* type, const void* src) {
    void* obj = std::malloc(static_cast<size_t>(type->size));
    if (obj == nullptr) return nullptr;
    // A copy hook may expect an initialised destination (a list appends to it), so run init
    // first where there is one.
    if (type->init != nullptr) {
        if (run_init(type, obj) < 0) {
            std::free(obj);
            return nullptr;
        }
    }
    if (type_copy(type, obj, src) < 0) {
        std::free(obj);
        return nullptr;
    }
    return obj;
}
