"use strict";
// The recent course of one value, drawn as a small SVG line.

const TREND_WINDOW_MS = 3 * 60 * 1000;
const TREND_WIDTH = 120;
const TREND_HEIGHT = 22;
const SVG_NS = "http://www.w3.org/2000/svg";

class Trend {
    constructor(windowMs = TREND_WINDOW_MS) {
        this.windowMs = windowMs;
        this.times = [];
        this.values = [];
    }

    add(timeMs, value) {
        this.times.push(timeMs);
        this.values.push(value);
    }

    // Drops what left the window, keeping one older sample so the line starts at the edge.
    prune(nowMs) {
        const start = nowMs - this.windowMs;
        let drop = 0;
        while (drop + 1 < this.times.length && this.times[drop + 1] <= start) {
            drop++;
        }
        if (drop > 0) {
            this.times.splice(0, drop);
            this.values.splice(0, drop);
        }
    }

    // The "points" attribute of a polyline over the window ending at nowMs; each value
    // holds until the next one, so a digital value draws as steps.
    points(nowMs, width = TREND_WIDTH, height = TREND_HEIGHT) {
        const n = this.values.length;
        if (n === 0) {
            return "";
        }
        let min = Infinity;
        let max = -Infinity;
        for (const v of this.values) {
            if (v < min) min = v;
            if (v > max) max = v;
        }
        const pad = 2;
        const span = max - min;
        const y = (v) => (span === 0 ? height / 2 : pad + (height - 2 * pad) * (1 - (v - min) / span)).toFixed(1);
        const start = nowMs - this.windowMs;
        const x = (t) => (Math.max(0, t - start) / this.windowMs * width).toFixed(1);
        const parts = [];
        for (let i = 0; i < n; i++) {
            const yi = y(this.values[i]);
            if (i > 0) {
                parts.push(`${x(this.times[i])},${y(this.values[i - 1])}`);
            }
            parts.push(`${x(this.times[i])},${yi}`);
        }
        parts.push(`${width},${y(this.values[n - 1])}`);
        return parts.join(" ");
    }
}

function createTrendSvg() {
    const svg = document.createElementNS(SVG_NS, "svg");
    svg.setAttribute("class", "trend");
    svg.setAttribute("viewBox", `0 0 ${TREND_WIDTH} ${TREND_HEIGHT}`);
    svg.setAttribute("width", TREND_WIDTH);
    svg.setAttribute("height", TREND_HEIGHT);
    svg.setAttribute("aria-hidden", "true");
    const line = document.createElementNS(SVG_NS, "polyline");
    svg.appendChild(line);
    return svg;
}
