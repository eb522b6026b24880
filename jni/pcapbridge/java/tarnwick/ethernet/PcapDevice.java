package tarnwick.ethernet;

/** One capture adapter, as {@link PcapBridge#findalldevs} reports it. */
public final class PcapDevice {
    private final String name;
    private final String description;

    /** The adapter's device name and its description (null when it has none). */
    public PcapDevice(String name, String description) {
        this.name = name;
        this.description = description;
    }

    /** The name to open it with. */
    public String getName() { return name; }

    /** The system's description of the adapter, or null. */
    public String getDescription() { return description; }

    @Override
    public String toString() {
        return description == null ? name : name + " (" + description + ")";
    }
}
