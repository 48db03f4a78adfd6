/*
 * Keeps subscriptions in two maps, exact topics and topic filters, keyed by topic with lists of
 * pointers it does not own. collect builds the delivery list for one message; remove nulls removed
 * entries there instead of erasing them, so the list keeps its length and order. remove reports
 * keys that became empty through unsubscribeFunction; takeAll empties everything without reports.
 */
#include "liboxio/mqtt/mqtt_subscription_table.h"

#include "liboxio/mqtt/mqtt_subscription.h"

#include <algorithm>
#include <mosquitto.h>

bool MqttSubscriptionTable::isTopicFilter(const std::string& topic)
{
    // A plain character test: any '+' or '#' anywhere, e.g. "a/b+c", makes the string a filter.
    return topic.find_first_of("#+") != std::string::npos;
}

void MqttSubscriptionTable::add(const std::string& topic, IMqttSubscription& subscription)
{
    Map& map = isTopicFilter(topic) ? topicFilters : exactTopics;
    // The same subscription may be added to a key twice; remove takes out every copy, since
    // list::remove removes all equal elements.
    map[topic].push_back(&subscription);
}

void MqttSubscriptionTable::removeFrom(Map& map, IMqttSubscription& subscription, std::vector<std::string>& emptied)
{
    for (auto it = map.begin(); it != map.end();) {
        it->second.remove(&subscription);
        if (it->second.empty()) {
            emptied.push_back(it->first);
            // erase returns the next iterator, keeping the loop valid while erasing.
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

void MqttSubscriptionTable::remove(IMqttSubscription& subscription)
{
    std::vector<std::string> emptied;
    removeFrom(exactTopics, subscription, emptied);
    removeFrom(topicFilters, subscription, emptied);
    std::replace(deliveryList.begin(), deliveryList.end(), &subscription, static_cast<IMqttSubscription*>(nullptr));
    if (unsubscribeFunction) {
        for (const std::string& topic : emptied) {
            // Reported after both maps and the delivery list are updated.
            unsubscribeFunction(topic);
        }
    }
}

int MqttSubscriptionTable::highestQos(const SubscriptionList& list)
{
    int qos = 0;
    for (const IMqttSubscription* subscription : list) {
        qos = std::max(qos, subscription->qos());
    }
    // Example: subscriptions asking 1 and 2 give 2; values outside 0 to 2 are clamped, and an
    // empty list gives 0.
    return std::clamp(qos, 0, 2);
}

int MqttSubscriptionTable::highestQos(const std::string& topic) const
{
    const Map& map = isTopicFilter(topic) ? topicFilters : exactTopics;
    auto it = map.find(topic);
    // A topic with no subscriptions has no key, hence 0.
    return it == map.end() ? 0 : highestQos(it->second);
}

std::vector<IMqttSubscription*>& MqttSubscriptionTable::collect(const char* topic)
{
    deliveryList.clear();
    if (topic == nullptr) {
        return deliveryList;
    }
    auto exact = exactTopics.find(topic);
    if (exact != exactTopics.end()) {
        deliveryList.insert(deliveryList.end(), exact->second.begin(), exact->second.end());
    }
    for (const auto& [filter, list] : topicFilters) {
        bool match = false;
        // A matching error counts as no match. A subscription on both "a/b" and "a/+" appears
        // twice for a message on "a/b".
        if (mosquitto_topic_matches_sub(filter.c_str(), topic, &match) == MOSQ_ERR_SUCCESS && match) {
            deliveryList.insert(deliveryList.end(), list.begin(), list.end());
        }
    }
    // A reference to the member: the next collect clears it.
    return deliveryList;
}

std::vector<IMqttSubscription*> MqttSubscriptionTable::takeAll()
{
    std::vector<IMqttSubscription*> all;
    for (Map* map : {&exactTopics, &topicFilters}) {
        for (const auto& entry : *map) {
            for (IMqttSubscription* subscription : entry.second) {
                // Linear search keeps a subscription listed under several keys once.
                if (std::find(all.begin(), all.end(), subscription) == all.end()) {
                    all.push_back(subscription);
                }
            }
        }
        map->clear();
    }
    // Filled with nulls, not cleared, in the same way as remove.
    std::fill(deliveryList.begin(), deliveryList.end(), nullptr);
    return all;
}
