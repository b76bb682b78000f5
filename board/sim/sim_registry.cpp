// The list of simulated drivers of the host board.
#include "board/sim/sim_device.h"

// sim_register_all calls each of the eight register functions declared here once, in the order
// they are declared, from gpio_sim_register to epsb_sim_register.
void gpio_sim_register();
void button_sim_register();
void usb_sim_register();
void phy_sim_register();
void ppdev_sim_register();
void serial_sim_register();
void tulm_sim_register();
void epsb_sim_register();

void sim_register_all() {
    gpio_sim_register();
    button_sim_register();
    usb_sim_register();
    phy_sim_register();
    ppdev_sim_register();
    serial_sim_register();
    tulm_sim_register();
    epsb_sim_register();
}
