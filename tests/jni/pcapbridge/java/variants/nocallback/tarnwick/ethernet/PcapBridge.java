package tarnwick.ethernet;

/** Test double of the bridge class without the addDevice call-back. */
public final class PcapBridge {
    static { System.loadLibrary("pcapbridge"); }

    private PcapBridge() {}

    public static native int findalldevs();

    public static native int pcapnext(int handle, byte[] buffer);

    public static native void debug(String text);
}
