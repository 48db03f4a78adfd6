#pragma once

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/interface_driver.h"

#include <memory>
#include <utility>

namespace oxtest {

// A CAN interface that sends through the real driver, as the facade does.
class DriverCanInterface : public CanInterface {
public:
    DriverCanInterface(std::shared_ptr<ICanInterfaceCallback> callback, Interface_Driver& driver)
        : CanInterface(std::move(callback)), m_driver(driver)
    {
    }
    int sendCanMsg(can_msg* msg) override { return m_driver.sendCanMsg(msg) == 16 ? 16 : -1; }
    int driver_setCanBaudRate(CanBusRate rate) override { return m_driver.setCanBaudRate(rate); }

private:
    Interface_Driver& m_driver;
};

} // namespace oxtest
