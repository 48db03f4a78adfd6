#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

class IMqttSubscription;

// A SUBSCRIBE the broker has not acknowledged yet; resent when the countdown runs out.
struct MqttTopic {
    std::string topic;
    int16_t retryCountdown = 10;
    int mid = 0;
    int qos = 0;
};

// Where incoming messages go: subscriptions by exact topic and by topic filter (a topic
// with "+" or "#"), each list in subscription order. A key exists only while its list is
// non-empty; when the last subscription of a key goes, unsubscribeFunction is told.
class MqttSubscriptionTable {
public:
    using SubscriptionList = std::list<IMqttSubscription*>;
    // Transparent: a message's topic is looked up as it arrives, without a string copy.
    using Map = std::map<std::string, SubscriptionList, std::less<>>;

    static bool isTopicFilter(const std::string& topic);

    void add(const std::string& topic, IMqttSubscription& subscription);
    // Removes every entry of `subscription`; emptied keys are erased and reported to
    // unsubscribeFunction; its entries in the delivery list become null.
    void remove(IMqttSubscription& subscription);
    // The highest QoS asked by the subscriptions of `topic` (0 when none).
    int highestQos(const std::string& topic) const;
    // Fills the delivery list for a message on `topic`: exact subscribers first, then
    // the subscribers of every matching filter in key order.
    std::vector<IMqttSubscription*>& collect(const char* topic);
    // Every subscription of the table once, the table emptied (no unsubscribe reports).
    std::vector<IMqttSubscription*> takeAll();

    bool empty() const { return exactTopics.empty() && topicFilters.empty(); }

    Map exactTopics;
    Map topicFilters;
    std::function<void(const std::string&)> unsubscribeFunction;
    std::vector<IMqttSubscription*> deliveryList;

private:
    static int highestQos(const SubscriptionList& list);
    void removeFrom(Map& map, IMqttSubscription& subscription, std::vector<std::string>& emptied);
};
