/*
 * Tests the linked list and its block allocator both through their calls and through their fields:
 * head, tail, free_nodes and a block's avail are read directly, so a change of layout shows up
 * here as well as a change of behaviour. List cases work on the list of a common fixture and
 * compare it as a vector of pointers, which checks order and identity together. Allocator cases
 * use bare block chains without a list. The request above the size limit runs in a forked child,
 * because it ends the process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "util/datalist.hpp"

namespace {

// Collects addresses, not values, so a copied element with an equal value still counts as
// different.
std::vector<int*> elements(const datalist* l) {
    std::vector<int*> out;
    for (datalist_node* n = datalist_first(l); n != nullptr; n = datalist_next(n))
        out.push_back(static_cast<int*>(datalist_itdata(n)));
    return out;
}

// Each test gets a new object and so a new list. The elements are members, not heap memory, and
// lists still holding them are freed in TearDown, so freeing a list must leave plain elements
// alone.
struct List : ::testing::Test {
    datalist* l = create_datalist();
    int x = 1, y = 2, z = 3, w = 4;
    void TearDown() override { datalist_free(l); }
};

TEST_F(List, NewListIsEmpty) {
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(datalist_size(l), 0);
    EXPECT_EQ(datalist_first(l), nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->free_nodes, nullptr);
}

TEST_F(List, RemoveByPointerRecyclesNodeWithoutGrowingArena) {
    datalist_append(l, &x);
    datalist_append(l, &y);
    datalist_append(l, &z);
    ASSERT_EQ(datalist_remove_data(l, &y), 0);
    EXPECT_EQ(elements(l), (std::vector<int*>{&x, &z}));
    EXPECT_EQ(datalist_last(l)->data, &z);
    // The node that held y now heads the free list. The next append must take it and leave avail
    // unchanged.
    datalist_node* recycled = l->free_nodes;
    uint32_t avail = l->blocks->avail;
    datalist_append(l, &w);
    EXPECT_EQ(datalist_last(l), recycled);
    EXPECT_EQ(l->blocks->avail, avail);
    EXPECT_EQ(elements(l), (std::vector<int*>{&x, &z, &w}));
}

TEST_F(List, RemovingOnlyElementThenAppend) {
    for (int by_pointer : {0, 1}) {
        SCOPED_TRACE(by_pointer);
        datalist_append(l, &x);
        // Round 0 removes by position, round 1 by pointer. Either way both ends must become null,
        // or the next append would link behind a node that is no longer in the list.
        ASSERT_EQ(by_pointer ? datalist_remove_data(l, &x) : datalist_remove(l, 0), 0);
        EXPECT_EQ(l->head, nullptr);
        EXPECT_EQ(l->tail, nullptr);
        datalist_append(l, &y);
        EXPECT_EQ(l->head, l->tail);
        // Empties the list again, so the second round starts from the same state.
        datalist_remove(l, 0);
    }
}

TEST_F(List, PositionsAndBadPositions) {
    datalist_insert(l, 0, &x);      // empty list: front
    datalist_insert(l, 10, &z);     // past the end: append
    datalist_insert(l, 1, &y);      // middle
    datalist_insert(l, 0, &w);
    EXPECT_EQ(elements(l), (std::vector<int*>{&w, &x, &y, &z}));
    void* out = nullptr;
    // With four elements the valid positions are 0 to 3; these two lie just outside.
    for (int32_t bad : {-1, 4}) {
        EXPECT_EQ(datalist_remove(l, bad), -1);
        EXPECT_EQ(datalist_getdata(l, bad, &out), -1);
    }
    EXPECT_EQ(datalist_getdata(l, 2, &out), 0);
    EXPECT_EQ(out, &y);
    ASSERT_EQ(datalist_remove(l, 3), 0);  // last: predecessor becomes tail
    EXPECT_EQ(datalist_last(l)->data, &y);
    EXPECT_EQ(datalist_size(l), 3);
}

TEST_F(List, RemoveDataTakesFirstOccurrenceOnly) {
    datalist_append(l, &x);
    datalist_append(l, &y);
    datalist_append(l, &x);
    EXPECT_EQ(datalist_remove_data(l, &z), -1);
    EXPECT_EQ(datalist_remove_data(l, &x), 0);
    EXPECT_EQ(elements(l), (std::vector<int*>{&y, &x}));
    // A separate list, because l still holds y and x here.
    datalist* empty = create_datalist();
    EXPECT_EQ(datalist_remove_data(empty, &x), -1);
    datalist_free(empty);
}

TEST_F(List, RotationKeepsOrder) {
    datalist_append(l, &x);
    datalist_append(l, &y);
    datalist_append(l, &z);
    // The append after this reuses the node x had, so the order has to come from the links and not
    // from where the nodes lie in memory.
    datalist_remove_data(l, &x);
    datalist_append(l, &x);
    EXPECT_EQ(elements(l), (std::vector<int*>{&y, &z, &x}));
}

TEST_F(List, TypedElementsAndCopy) {
    // Creates the element from its type and returns it, with the value zero; the caller gets the
    // object itself, so writing 42 through the pointer changes the element.
    int* a = static_cast<int*>(datalist_append_type(l, &__int_typeinfo));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a, 0);
    *a = 42;
    datalist_append(l, &x);
    datalist* dst = create_datalist();
    // The result is the number of elements copied. Typed elements are cloned, plain ones keep
    // their pointer.
    EXPECT_EQ(datalist_copy(dst, l), 2);
    auto got = elements(dst);
    EXPECT_NE(got[0], a);  // a new object with the same value
    EXPECT_EQ(*got[0], 42);
    EXPECT_EQ(got[1], &x);  // plain element: the same pointer
    // Typed objects are released by hand, before their lists. Freeing a list afterwards must
    // therefore not touch its elements.
    type_free(&__int_typeinfo, got[0]);
    type_free(&__int_typeinfo, a);
    datalist_free(dst);

    // A list can itself be a typed object. Cloning it follows the same rule as copying: the twin
    // has nodes of its own but holds the same &y.
    auto* nested = static_cast<datalist*>(type_create(&__datalist_typeinfo));
    ASSERT_NE(nested, nullptr);
    datalist_append(nested, &y);
    auto* twin = static_cast<datalist*>(type_clone(&__datalist_typeinfo, nested));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(elements(twin), (std::vector<int*>{&y}));
    type_free(&__datalist_typeinfo, twin);
    type_free(&__datalist_typeinfo, nested);
}

TEST_F(List, RefcountDelaysRelease) {
    // Two holders now, so the first free leaves a usable list and the one in TearDown releases it.
    datalist_ref(l);
    datalist_free(l);  // drops the extra holder only
    datalist_append(l, &x);
    EXPECT_EQ(datalist_size(l), 1);
}

TEST(Arena, BlockSizesAndFirstFit) {
    // The block holds the three-word header and the request: the header is 12 bytes on a
    // 32-bit build and 16 on a 64-bit one, so requests just under a block size differ.
    static_assert(sizeof(memblk) == 12 || sizeof(memblk) == 16);
    // The expected total block size for a 12-byte and for a 16-byte header. Request 4084 shows the
    // difference: 4084 + 12 = 4096 still fits the smallest block, 4084 + 16 = 4100 needs 8192.
    struct row { uint32_t request; uint32_t block32; uint32_t block64; };
    const row cases[] = {
        {4080, 4096, 4096},    {4084, 4096, 8192},    {4088, 8192, 8192},
        {8176, 8192, 8192},    {8180, 8192, 16384},   {8184, 16384, 16384},
        {16372, 16384, 32768}, {32756, 32768, 65536}, {65520, 65536, 65536},
        {65524, 65536, 131072}, {65528, 131072, 131072},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.request);
        memblk* chain = nullptr;
        auto* p = static_cast<unsigned char*>(memblk_alloc(&chain, c.request));
        ASSERT_NE(p, nullptr);
        // capacity leaves out the header, so it is added back before comparing with the table.
        EXPECT_EQ(chain->capacity + sizeof(memblk), sizeof(memblk) == 12 ? c.block32 : c.block64);
        // The space handed out lies inside its block, and so does the next request's.
        auto* data = reinterpret_cast<unsigned char*>(chain) + sizeof(memblk);
        EXPECT_EQ(p, data);
        // Checked first because the subtraction below is only meaningful while avail does not
        // exceed capacity.
        EXPECT_LE(chain->avail, chain->capacity);
        EXPECT_EQ(chain->capacity - chain->avail, c.request);
        std::memset(p, 0xa5, c.request);  // the sanitizer build sees any byte past the block
        auto* next = static_cast<unsigned char*>(memblk_alloc(&chain, 16));
        ASSERT_NE(next, nullptr);
        // Computed again from chain, since the second request may have put a new block in front.
        // With a 16-byte header, 4080 fills its 4096 block exactly and the 16 bytes need another
        // one; after 4088 they fit the same 8192 block.
        const auto* home = reinterpret_cast<unsigned char*>(chain) + sizeof(memblk);
        EXPECT_TRUE(next >= home && next + 16 <= home + chain->capacity);
        std::memset(next, 0x5a, 16);
        memblk_free(&chain);
        EXPECT_EQ(chain, nullptr);
    }
    memblk* chain = nullptr;
    // In a 4096 block with a 16-byte header 4080 bytes are usable, so 1080 remain after this
    // request: too few for 4000, enough for 500. The block made for 4000 has 80 left, so the
    // search must go on to the older one.
    auto* first = static_cast<char*>(memblk_alloc(&chain, 3000));
    memblk* older = chain;
    memblk_alloc(&chain, 4000);           // does not fit: a new block in front
    ASSERT_NE(chain, older);
    void* small = memblk_alloc(&chain, 500);  // fits only the older block
    // Space is handed out upwards without a gap, so the small request starts right behind the
    // first 3000 bytes.
    EXPECT_EQ(static_cast<char*>(small), first + 3000);
    EXPECT_EQ(memblk_alloc(nullptr, 4), nullptr);
    memblk_free(&chain);
}

// Runs the oversized request in a child (a plain fork, which user-mode emulation handles) and
// checks that it aborted after logging the limit.
TEST(Arena, OversizedRequestAbortsWithMessage) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The message is expected on standard error, so that is what goes into the pipe.
        dup2(out[1], 2);
        memblk* chain = nullptr;
        // One byte over the limit of 65528. The size is rounded up to a multiple of 4 before it is
        // logged, hence 65532 in the expected text.
        memblk_alloc(&chain, 65529);
        // Reached only if the request did not abort; the parent then sees a normal exit and fails
        // at WIFSIGNALED. _exit keeps the child from running the test program's exit handlers.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see the end of the
    // pipe.
    close(out[1]);
    std::string text;
    char buf[256];
    // Read to the end before waiting, so the child cannot block on a full pipe while the parent
    // waits for it.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(text.find("requested block size exceeds the maximun limit(65528): 65532"), std::string::npos);
}

}  // namespace
