/*
 * Runs queued SDO requests one at a time through the one client it owns. add starts a request
 * straight away only when nothing is running. Every handleFrame and tick passes the client's
 * output through advance, which spots the end of the running request, stores its result and starts
 * the next one. m_running says whether the client is carrying a request of this queue, so each
 * result is taken exactly once.
 */
#include "tools/ctrlsim/sim_request_queue.h"

std::vector<can_msg> SimRequestQueue::add(Request request)
{
    // While a request runs, a new one only waits in the queue.
    m_queue.push_back(std::move(request));
    if (m_running) {
        return {};
    }
    return startNext();
}

std::vector<can_msg> SimRequestQueue::startNext()
{
    // A request that ends at once adds its result and sends nothing. The loop returns only when a
    // request is left busy or the queue is empty.
    while (!m_queue.empty()) {
        Request request = std::move(m_queue.front());
        m_queue.pop_front();
        std::vector<can_msg> out;
        switch (request.kind) {
        case Request::Kind::Upload:
            out = m_client.startUpload(request.server, request.index, request.subindex);
            break;
        case Request::Kind::Download:
            out = m_client.startDownload(request.server, request.index, request.subindex, std::move(request.data));
            break;
        case Request::Kind::BlockUpload:
            out = m_client.startBlockUpload(request.server, request.index, request.subindex);
            break;
        case Request::Kind::BlockDownload:
            out = m_client.startBlockDownload(request.server, request.index, request.subindex, std::move(request.data));
            break;
        }
        if (m_client.busy()) {
            m_running = true;
            return out;
        }
        // Ended at once (refused before any frame): keep its outcome and go on.
        m_results.push_back(m_client.result());
    }
    m_running = false;
    return {};
}

std::vector<can_msg> SimRequestQueue::advance(std::vector<can_msg> out)
{
    // The next request's first frames go after the ended request's last frames, so both go out in
    // the same step.
    if (m_running && !m_client.busy()) {
        m_running = false;
        m_results.push_back(m_client.result());
        std::vector<can_msg> next = startNext();
        out.insert(out.end(), next.begin(), next.end());
    }
    return out;
}

std::vector<can_msg> SimRequestQueue::handleFrame(const can_msg& frame)
{
    return advance(m_client.handleFrame(frame));
}

std::vector<can_msg> SimRequestQueue::tick(unsigned int elapsedMs)
{
    return advance(m_client.tick(elapsedMs));
}
