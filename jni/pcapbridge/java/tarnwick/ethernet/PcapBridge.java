package tarnwick.ethernet;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * Raw Ethernet frames from Java, through the native library libpcapbridge.so.
 *
 * <p>A capture is a handle: a positive number from {@link #pcapopenlive}, 0 meaning none. Every
 * method takes it back and answers with its failure result (-1, 0 or nothing) for 0, a handle
 * that was never issued or one already closed. Closing twice is harmless, and closing a handle
 * while another thread waits in {@link #pcapnext} on it makes that call return 0.
 *
 * <pre>{@code
 * for (PcapDevice d : PcapBridge.devices()) System.out.println(d);
 * int h = PcapBridge.pcapopenlive("eth1", 1514, false, 500);
 * byte[] frame = new byte[1514];
 * int n = PcapBridge.pcapnext(h, frame);            // 0 after 500 ms without a frame
 * PcapBridge.pcapsendpacket(h, frame, n);
 * PcapBridge.pcapclose(h);
 * }</pre>
 */
public final class PcapBridge {
    static { System.loadLibrary("pcapbridge"); }

    private static List<PcapDevice> found = new ArrayList<>();

    private PcapBridge() {}

    /**
     * Reports every capture adapter to {@link #addDevice}, in the system's order. 0 when all were
     * reported, -1 when the adapters cannot be listed; an exception thrown by addDevice is thrown
     * on from here.
     */
    public static native int findalldevs();

    /**
     * Opens a capture on the named interface. Each {@link #pcapnext} waits up to {@code
     * readTimeoutMs} for a frame (0: takes only a frame that is already there). The handle, or 0.
     */
    public static native int pcapopenlive(
        String device, int snapLength, boolean promiscuous, int readTimeoutMs);

    /** Closes the capture. */
    public static native void pcapclose(int handle);

    /** The interface's MAC address into {@code mac[0..5]}: 0, or -1 with the array untouched. */
    public static native int pcapgetmacaddr(int handle, byte[] mac);

    /**
     * The next frame, as much of it as fits, at the start of {@code buffer}: the number of bytes
     * copied, 0 when no frame came within the read time-out (the buffer is untouched then).
     */
    public static native int pcapnext(int handle, byte[] buffer);

    /** Sends {@code frame[0..length-1]} as one frame: 0, or -1. The array is only read. */
    public static native int pcapsendpacket(int handle, byte[] frame, int length);

    /** Writes the text to the gateway's debug output (no line end is added). */
    public static native void debug(String text);

    /** Called by {@link #findalldevs} once for every adapter. */
    public static synchronized void addDevice(PcapDevice device) { found.add(device); }

    /** The capture adapters in the system's order, or null when they cannot be listed. */
    public static synchronized List<PcapDevice> devices() {
        found = new ArrayList<>();
        if (findalldevs() != 0) {
            return null;
        }
        return Collections.unmodifiableList(found);
    }
}
