package tarnwick.ethernet;

/** Test double of the adapter class without the (name, description) constructor. */
public final class PcapDevice {
    private final String name;

    public PcapDevice(String name) { this.name = name; }

    public String getName() { return name; }
}
