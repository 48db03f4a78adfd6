"use strict";
// Draws the model into the page. Value changes are gathered and drawn once per frame;
// the trends move on once a second.

const SERVICE_LABELS = { can: "CAN service" };

class GatewayView {
    constructor(model, onSetOutput) {
        this.model = model;
        this.onSetOutput = onSetOutput;
        this.dirty = new Set();
        this.frameRequested = false;
        this.rows = new Map(); // channel key -> row element
        setInterval(() => this.drawTrends(), 1000);
    }

    // --- listener of the model ---------------------------------------------------------

    services() {
        this.later("services");
    }

    update() {
        this.later("services");
    }

    interface() {
        this.later("interface");
    }

    nodes() {
        this.later("nodes");
    }

    list(direction, kind) {
        this.later(`list:${direction}-${kind}`);
    }

    channel(channel) {
        this.later(channel);
    }

    // --- drawing -----------------------------------------------------------------------

    later(what) {
        this.dirty.add(what);
        if (!this.frameRequested) {
            this.frameRequested = true;
            requestAnimationFrame(() => this.draw());
        }
    }

    draw() {
        this.frameRequested = false;
        const dirty = this.dirty;
        this.dirty = new Set();
        // Lists first: they create the rows the values go into.
        for (const what of dirty) {
            if (typeof what === "string" && what.startsWith("list:")) {
                const [direction, kind] = what.slice(5).split("-");
                if (direction === "inputs") {
                    this.drawInputList(kind);
                } else {
                    this.drawOutputList();
                }
            }
        }
        for (const what of dirty) {
            if (what instanceof Channel) {
                this.drawChannel(what);
            } else if (what === "services") {
                this.drawServices();
            } else if (what === "interface") {
                this.drawInterface();
            } else if (what === "nodes") {
                this.drawNodes();
            }
        }
    }

    setConnection(state, text) {
        const element = document.getElementById("connection");
        element.dataset.state = state;
        element.textContent = text;
        document.body.classList.toggle("offline", state !== "connected");
    }

    drawServices() {
        const list = document.getElementById("services");
        const items = [];
        for (const name of [...this.model.services.keys()].sort()) {
            const service = this.model.services.get(name);
            const item = element("li", { id: `service-${name}`, class: "service" });
            item.dataset.state = service.state;
            item.dataset.since = String(service.since);
            item.dataset.history = service.history.map((h) => h.state).join(" ");
            item.append(element("span", { class: "name" }, SERVICE_LABELS[name] ?? name),
                element("span", { class: "state" }, service.state),
                element("span", { class: "since" }, `since ${clockTime(service.since)}`));
            const before = service.history.slice(0, -1).slice(-3).map((h) => `${h.state} ${clockTime(h.at)}`);
            if (before.length > 0) {
                item.append(element("span", { class: "history" }, `before: ${before.reverse().join(", ")}`));
            }
            items.push(item);
        }
        const update = this.model.update;
        if (update) {
            const item = element("li", { id: "service-update", class: "service" });
            item.dataset.state = update.operation ?? "";
            item.append(element("span", { class: "name" }, "Updates"),
                element("span", { class: "state" }, update.operation ?? "?"));
            if (typeof update["last-install-successful"] === "boolean") {
                item.append(element("span", { class: "history" },
                    update["last-install-successful"] ? "last installation succeeded" : "last installation failed"));
            }
            items.push(item);
        }
        if (items.length === 0) {
            items.push(element("li", { class: "none" }, "no service has reported yet"));
        }
        list.replaceChildren(...items);
    }

    drawInterface() {
        const settings = this.model.interfaceSettings ?? {};
        const title = typeof settings.can_title === "string" && settings.can_title !== "" ? settings.can_title : null;
        document.getElementById("interface-title").textContent = title ?? "–";
        document.getElementById("interface-node").textContent = settings.can_node ?? "–";
        document.getElementById("interface-rate").textContent =
            settings.bus_rate !== undefined ? `${settings.bus_rate} kbit/s` : "–";
        document.getElementById("title").textContent = title ?? "Gateway";
        document.title = title ?? "Gateway";
    }

    drawNodes() {
        const body = document.querySelector("#nodes tbody");
        const rows = this.model.nodes.map((node) => {
            const row = element("tr", { id: `node-${node.node_nr}` });
            row.dataset.status = node.status ?? "";
            const designation = node.device_designation ?? "";
            row.append(element("td", { class: "numb" }, String(node.node_nr)),
                element("td", { class: designation ? "designation" : "designation none" }, designation || "–"),
                element("td", {}, `${node.device_name ?? ""} (${node.device_type ?? "?"})`),
                element("td", { class: `status status-${node.status}` }, node.status ?? ""));
            return row;
        });
        if (rows.length === 0) {
            rows.push(element("tr", { class: "none" }, element("td", { colspan: "4" }, "no node on the bus")));
        }
        body.replaceChildren(...rows);
    }

    drawInputList(kind) {
        const container = document.getElementById(`inputs-${kind}`);
        const channels = this.model.configuredChannels("inputs", kind);
        this.forgetRows("inputs", kind);
        const rows = channels.map((channel) => {
            const row = element("div", { id: channel.key, class: "io" });
            row.append(element("span", { class: "numb" }, String(channel.numb)),
                element("span", { class: "designation", title: channel.designation }, channel.designation || "–"),
                element("span", { class: "value" }, "–"),
                element("span", { class: "badge", title: "no value from the bus within the input's time-out" }, "stale"),
                createTrendSvg());
            this.rows.set(channel.key, row);
            this.fillInputRow(row, channel);
            return row;
        });
        if (rows.length === 0) {
            rows.push(element("p", { class: "none" }, `no ${kind} input is configured`));
        }
        container.replaceChildren(...rows);
        document.getElementById(`count-${kind}`).textContent = channels.length > 0 ? `(${channels.length})` : "";
        this.drawTrends();
    }

    drawOutputList() {
        const body = document.querySelector("#outputs tbody");
        this.forgetRows("outputs", "analog");
        this.forgetRows("outputs", "digital");
        const channels = [...this.model.configuredChannels("outputs", "analog"),
            ...this.model.configuredChannels("outputs", "digital")];
        const rows = channels.map((channel) => {
            const row = element("tr", { id: channel.key, class: "io" });
            row.append(element("td", { class: "numb" }, `${channel.kind === "analog" ? "A" : "D"}${channel.numb}`),
                element("td", { class: "designation" }, channel.designation || "–"),
                element("td", { class: "source" }, element("code", {}, "")),
                element("td", { class: "value" }, "–"),
                element("td", { class: "control" }, this.outputControl(channel)));
            this.rows.set(channel.key, row);
            this.fillOutputRow(row, channel);
            return row;
        });
        if (rows.length === 0) {
            rows.push(element("tr", { class: "none" }, element("td", { colspan: "5" }, "no output is configured")));
        }
        body.replaceChildren(...rows);
    }

    outputControl(channel) {
        const form = element("form", { class: "set" });
        if (channel.kind === "analog") {
            const number = element("input", { type: "number", step: "any", name: "value", required: "", "aria-label": "value" });
            const unit = element("select", { name: "unit", "aria-label": "unit" });
            for (let id = 0; id < UNIT_SUFFIXES.length; id++) {
                if (!isBooleanUnit(id) && id !== ROOM_SENSOR_UNIT && id !== SHADING_UNIT) {
                    unit.append(element("option", { value: String(id) }, unitLabel(id)));
                }
            }
            unit.addEventListener("change", () => { unit.dataset.chosen = "1"; });
            form.append(number, unit, element("button", { type: "submit", name: "set" }, "Set"));
            form.addEventListener("submit", (event) => {
                event.preventDefault();
                const value = Number(number.value);
                if (number.value.trim() === "" || !Number.isFinite(value)) {
                    return;
                }
                this.onSetOutput(channel, { unit: Number(unit.value), value });
            });
        } else {
            const on = element("button", { type: "button", name: "on" }, "On");
            const off = element("button", { type: "button", name: "off" }, "Off");
            const send = (value) => {
                const unit = channel.value && isBooleanUnit(channel.value.unit) ? channel.value.unit : 43;
                this.onSetOutput(channel, { unit, value });
            };
            on.addEventListener("click", () => send(true));
            off.addEventListener("click", () => send(false));
            form.append(on, off);
        }
        return form;
    }

    forgetRows(direction, kind) {
        for (const key of [...this.rows.keys()]) {
            if (key.startsWith(`${direction}-${kind}-`)) {
                this.rows.delete(key);
            }
        }
    }

    drawChannel(channel) {
        const row = this.rows.get(channel.key);
        if (!row) {
            return;
        }
        if (channel.direction === "inputs") {
            this.fillInputRow(row, channel);
        } else {
            this.fillOutputRow(row, channel);
        }
    }

    fillInputRow(row, channel) {
        const value = row.querySelector(".value");
        fillValue(value, channel);
        row.classList.toggle("stale", channel.stale);
        row.classList.toggle("novalue", channel.value === null);
    }

    fillOutputRow(row, channel) {
        fillValue(row.querySelector(".value"), channel);
        const code = row.querySelector(".source code");
        code.textContent = channel.source || "(unknown)";
        for (const control of row.querySelectorAll(".control input, .control select, .control button")) {
            control.disabled = channel.source === "";
        }
        const unit = row.querySelector(".control select");
        if (unit && !unit.dataset.chosen && channel.value && Number.isInteger(channel.value.unit)) {
            unit.value = String(channel.value.unit);
        }
    }

    drawTrends() {
        const now = Date.now();
        for (const [key, row] of this.rows) {
            if (!key.startsWith("inputs-")) {
                continue;
            }
            const channel = this.model.channels.get(key);
            channel.trend.prune(now);
            const line = row.querySelector("polyline");
            const points = channel.trend.points(now);
            if (line.getAttribute("points") !== points) {
                line.setAttribute("points", points);
            }
        }
    }
}

function fillValue(cell, channel) {
    const doc = channel.value;
    const text = doc === null ? "–" : formatIoValue(doc);
    if (cell.textContent !== text) {
        cell.textContent = text;
    }
    const raw = doc === null ? "" : JSON.stringify(doc.value);
    if (cell.dataset.value !== raw) {
        cell.dataset.value = raw;
    }
    cell.title = doc === null ? "" : `unit ${doc.unit}, received ${clockTime(channel.receivedAt)}`;
}

function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        node.setAttribute(name, value);
    }
    node.append(...children);
    return node;
}

function clockTime(ms) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}
