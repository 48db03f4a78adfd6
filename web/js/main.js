"use strict";
// Logs in to the broker that serves this page (MQTT v5 over WebSockets) and keeps the
// view current. The login comes from the form or, once, from the address's fragment
// ("#user=...&password=..."), which is then removed from the address bar; it is kept
// nowhere else.

const RECONNECT_PERIOD_MS = 1000;
// CONNACK reason codes after which retrying with the same login is pointless.
const LOGIN_REFUSED = new Set([134, 135]);

let client = null;
const model = new GatewayModel(null);
const view = new GatewayView(model, setOutput);
model.listener = view;

function brokerUrl() {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    return `${scheme}://${location.host}/mqtt`;
}

function connect(user, password) {
    if (client) {
        client.end(true);
    }
    document.getElementById("login").hidden = true;
    view.setConnection("connecting", "connecting…");
    const clientId = `ox-web-${Math.random().toString(16).slice(2, 10)}`;
    client = mqtt.connect(brokerUrl(), {
        protocolVersion: 5,
        clientId,
        username: user,
        password,
        clean: true,
        reconnectPeriod: RECONNECT_PERIOD_MS,
        connectTimeout: 5000,
        resubscribe: false,
    });
    const own = client;
    own.on("connect", () => {
        view.setConnection("connected", `connected as ${user}`);
        // Retained documents arrive again with every subscription, so the page catches up
        // after a reconnection, also with a broker that restarted empty.
        own.subscribe(GATEWAY_TOPICS, { qos: 0 });
    });
    own.on("message", (topic, payload) => {
        model.handle(topic, payload.toString());
    });
    own.on("reconnect", () => view.setConnection("reconnecting", "connection lost, reconnecting…"));
    own.on("offline", () => view.setConnection("reconnecting", "connection lost, reconnecting…"));
    own.on("error", (error) => {
        if (LOGIN_REFUSED.has(error.code)) {
            own.end(true);
            view.setConnection("offline", "not connected");
            showLogin(user, "The broker refused this login.");
        }
    });
}

function setOutput(channel, doc) {
    if (!client || !client.connected || channel.source === "") {
        return;
    }
    client.publish(channel.source, JSON.stringify(doc), { qos: 0, retain: false });
}

function showLogin(user, message) {
    const form = document.getElementById("login");
    form.hidden = false;
    document.getElementById("login-user").value = user ?? "";
    document.getElementById("login-password").value = "";
    document.getElementById("login-message").textContent = message ?? "";
}

function start() {
    const form = document.getElementById("login");
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        const user = document.getElementById("login-user").value;
        const password = document.getElementById("login-password").value;
        document.getElementById("login-password").value = "";
        connect(user, password);
    });
    // A login pasted into the address bar of an open page arrives as a fragment change.
    window.addEventListener("hashchange", () => loginFromFragment());
    if (!loginFromFragment()) {
        showLogin("", "");
    }
}

// Logs in with "#user=...&password=..." from the address, which it then clears; false when
// the address carries no complete login.
function loginFromFragment() {
    if (location.hash === "") {
        return false;
    }
    const fragment = new URLSearchParams(location.hash.slice(1));
    const user = fragment.get("user");
    const password = fragment.get("password");
    history.replaceState(null, "", location.pathname + location.search);
    if (!user || !password) {
        showLogin(user, "");
        return true;
    }
    connect(user, password);
    return true;
}

start();
