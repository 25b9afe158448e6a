#include "services/picker_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using services::PickerQueue;

namespace {

std::string link(int n) {
    return "https://l" + std::to_string(n) + ".example/";
}

TEST(PickerQueue, AsksInArrivalOrderAndAnswersEachLinkOnce) {
    PickerQueue queue;
    std::vector<std::uint64_t> ids;
    for (int n = 1; n <= 4; ++n)
        ids.push_back(queue.push(link(n)).value());
    ASSERT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.head()->url, link(1));
    EXPECT_EQ(queue.last_id(), ids[3]);

    // An answer for the one shown moves the next up; one for a link further back takes only it.
    EXPECT_EQ(queue.take(ids[0]), link(1));
    EXPECT_EQ(queue.head()->url, link(2));
    EXPECT_EQ(queue.take(ids[2]), link(3));
    EXPECT_EQ(queue.take(ids[0]), std::nullopt) << "a link is answered once";
    EXPECT_EQ(queue.take(999), std::nullopt);
    EXPECT_EQ(queue.size(), 2u);

    // "Open all": up to the last one the user saw; later arrivals stay, in order.
    auto const later = queue.push(link(5)).value();
    EXPECT_EQ(queue.take_through(ids[3]), (std::vector<std::string>{link(2), link(4)}));
    EXPECT_EQ(queue.head()->id, later);
    EXPECT_EQ(queue.take_through(later), std::vector<std::string>{link(5)});
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.head(), nullptr);

    // Ids are never given again, so a late answer for an old link cannot take a new one.
    EXPECT_GT(queue.push(link(6)).value(), later);
}

TEST(PickerQueue, RefusesBeyondItsBoundsAndKeepsWhatWaits) {
    PickerQueue queue;
    EXPECT_EQ(queue.push("").error(), "no link to offer");
    for (std::size_t n = 0; n < PickerQueue::max_links; ++n)
        ASSERT_TRUE(queue.push(link(int(n))).has_value());
    auto refused = queue.push(link(-1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the picker already has 5000 links waiting for a choice");
    EXPECT_EQ(queue.size(), PickerQueue::max_links);
    EXPECT_EQ(queue.head()->url, link(0));
    // Room again once one is answered.
    queue.take(queue.head()->id);
    EXPECT_TRUE(queue.push(link(-1)).has_value());

    // Long links: the bytes are bounded too, and what is taken out frees them.
    PickerQueue big;
    std::string const long_link = "https://a.example/" + std::string(std::size_t(1) << 20, 'b');
    std::size_t fitted = 0;
    while (big.push(long_link))
        ++fitted;
    EXPECT_EQ(fitted, PickerQueue::max_bytes / long_link.size());
    EXPECT_TRUE(big.push(link(1)).has_value()) << "a short link still fits in what is left";
    big.take_through(big.head()->id);
    EXPECT_TRUE(big.push(long_link).has_value());
}

} // namespace
