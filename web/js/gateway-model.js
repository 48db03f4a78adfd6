"use strict";
// What the page knows of the gateway, built from the broker's messages. Topics and
// documents are those of docs/mqtt-api.md; an empty retained message removes a document.

// What the page subscribes to.
const GATEWAY_TOPICS = [
    "+/state",                   // each service's state ("configuring", "running", "inactive")
    "system/update/status",      // the update daemon
    "can/config/get/interface",  // CAN interface settings
    "can/config/get/output/+/+", // output settings: the source topic
    "can/interface/nodes",       // nodes on the bus
    "inputs/can/+/list",         // configured inputs and outputs
    "outputs/can/+/list",
    "inputs/can/+/+/value",      // their values
    "outputs/can/+/+/value",
];

const SERVICE_HISTORY_LENGTH = 6;

class Channel {
    constructor(direction, kind, numb) {
        this.direction = direction; // "inputs" or "outputs"
        this.kind = kind;           // "analog" or "digital"
        this.numb = numb;
        this.designation = "";
        this.configured = false;
        this.value = null;          // the last I/O value document, null when withdrawn
        this.receivedAt = 0;
        this.source = "";           // outputs: the topic their values come from
        this.trend = new Trend();
    }

    get key() {
        return channelKey(this.direction, this.kind, this.numb);
    }

    get stale() {
        return this.value !== null && this.value.timeout === true;
    }
}

function channelKey(direction, kind, numb) {
    return `${direction}-${kind}-${numb}`;
}

class GatewayModel {
    constructor(listener) {
        // listener: { services(), update(), interface(), nodes(), list(direction, kind),
        //             channel(channel) }
        this.listener = listener;
        this.services = new Map(); // name -> { state, since, history: [{ state, at }] }
        this.update = null;
        this.interfaceSettings = null;
        this.nodes = [];
        this.channels = new Map();
        this.lists = new Map();    // "inputs-analog" -> [numb, ...] in list order
    }

    channel(direction, kind, numb) {
        const key = channelKey(direction, kind, numb);
        let channel = this.channels.get(key);
        if (!channel) {
            channel = new Channel(direction, kind, numb);
            this.channels.set(key, channel);
        }
        return channel;
    }

    configuredChannels(direction, kind) {
        const numbers = this.lists.get(`${direction}-${kind}`) ?? [];
        return numbers.map((numb) => this.channel(direction, kind, numb));
    }

    // Handles one message; false when the topic or document is not understood.
    handle(topic, payloadText, nowMs = Date.now()) {
        let doc = null;
        if (payloadText.length > 0) {
            try {
                doc = JSON.parse(payloadText);
            } catch (e) {
                return false;
            }
        }
        let m;
        if ((m = /^(inputs|outputs)\/can\/(analog|digital)\/(\d+)\/value$/.exec(topic))) {
            return this.handleValue(m[1], m[2], Number(m[3]), doc, nowMs);
        }
        if ((m = /^(inputs|outputs)\/can\/(analog|digital)\/list$/.exec(topic))) {
            return this.handleList(m[1], m[2], doc);
        }
        if ((m = /^can\/config\/get\/output\/(analog|digital)\/(\d+)$/.exec(topic))) {
            return this.handleOutputSettings(m[1], Number(m[2]), doc);
        }
        if ((m = /^([^/]+)\/state$/.exec(topic))) {
            return this.handleServiceState(m[1], doc, nowMs);
        }
        switch (topic) {
        case "system/update/status":
            this.update = isObject(doc) ? doc : null;
            this.listener.update();
            return true;
        case "can/config/get/interface":
            this.interfaceSettings = isObject(doc) ? doc : null;
            this.listener.interface();
            return true;
        case "can/interface/nodes":
            this.nodes = isObject(doc) && Array.isArray(doc.nodes) ? doc.nodes.filter(isObject) : [];
            this.nodes.sort((a, b) => a.node_nr - b.node_nr);
            this.listener.nodes();
            return true;
        default:
            return false;
        }
    }

    handleValue(direction, kind, numb, doc, nowMs) {
        const channel = this.channel(direction, kind, numb);
        if (doc === null) {
            channel.value = null;
        } else if (isObject(doc) && Number.isInteger(doc.unit) && "value" in doc) {
            channel.value = doc;
            channel.receivedAt = nowMs;
            const plotted = plottedNumber(doc);
            if (plotted !== null && Number.isFinite(plotted)) {
                channel.trend.add(nowMs, plotted);
            }
        } else {
            return false;
        }
        this.listener.channel(channel);
        return true;
    }

    handleList(direction, kind, doc) {
        const entries = Array.isArray(doc) ? doc.filter((e) => isObject(e) && Number.isInteger(e.numb)) : [];
        const numbers = [];
        const listed = new Set();
        for (const entry of entries) {
            const channel = this.channel(direction, kind, entry.numb);
            channel.designation = typeof entry.designation === "string" ? entry.designation : "";
            channel.configured = true;
            numbers.push(entry.numb);
            listed.add(entry.numb);
        }
        for (const numb of this.lists.get(`${direction}-${kind}`) ?? []) {
            if (!listed.has(numb)) {
                this.channel(direction, kind, numb).configured = false;
            }
        }
        numbers.sort((a, b) => a - b);
        this.lists.set(`${direction}-${kind}`, numbers);
        this.listener.list(direction, kind);
        return true;
    }

    handleOutputSettings(kind, numb, doc) {
        const channel = this.channel("outputs", kind, numb);
        channel.source = isObject(doc) && typeof doc.source === "string" ? doc.source : "";
        this.listener.channel(channel);
        return true;
    }

    handleServiceState(name, doc, nowMs) {
        let service = this.services.get(name);
        if (doc === null) {
            if (!service) {
                return true;
            }
            this.services.delete(name);
        } else {
            if (!isObject(doc) || typeof doc.state !== "string") {
                return false;
            }
            if (!service) {
                service = { state: "", since: 0, history: [] };
                this.services.set(name, service);
            }
            if (service.state !== doc.state) {
                service.state = doc.state;
                service.since = nowMs;
                service.history.push({ state: doc.state, at: nowMs });
                if (service.history.length > SERVICE_HISTORY_LENGTH) {
                    service.history.shift();
                }
            }
        }
        this.listener.services();
        return true;
    }
}

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}
