<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en">
<context>
    <name>Exception</name>
    <message>
        <source>Cannot open file &quot;%1&quot;. %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stream read error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Out of memory</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Reason</name>
    <message>
        <source>the file is empty</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>not a picture format this program reads</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the decoder failed unexpectedly</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no memory to turn the picture upright</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the picture&apos;s bytes could not be read</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>a bitmap needs a width and height of 1 or more</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the bitmap is too large for memory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no encoder with that class identifier</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the picture is too large to render</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>out of memory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has Lab samples of unsupported bits</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has LogLuv samples without SGILog compression</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a bad checksum on a critical chunk</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a compression this program cannot decode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a damaged image data stream (IDAT)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a frame without a colour table</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a palette of unsupported bits per sample</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a row out of range</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a row too wide for the memory available</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a row too wide to decode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a tile size that does not fit the picture</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a truncated AND mask</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a truncated directory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a truncated file header</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has a truncated header</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an empty directory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an empty frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an empty image size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an empty logical screen</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an empty placeable bounding box</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an invalid header size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an invalid record type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an invalid signature</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an unexpected decoded size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an unsupported photometric interpretation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an unusable frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has inks other than CMYK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid RLE data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid bit count</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid colour masks</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid compression</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid data offset</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid entry offset or size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid file size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid header size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid height (top-down RLE)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid height</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid image data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid image size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid palette size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid planes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has invalid width</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has more pixels than its frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no colour map</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no colour table</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no image descriptor</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no image size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no memory for its decoder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no memory for the decoder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no memory for the picture</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no readable header</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no readable strip or tile</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no screen descriptor</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no units per inch in its placeable header</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no window extent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has strip or tile sizes that do not match the picture</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has strips or tiles larger than this program decodes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has too few samples per pixel for its photometric</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has too little image data (IDAT)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has truncated RLE data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has truncated colour masks</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has truncated data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has truncated image data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has truncated pixel data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported bit count 64</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported bits per sample or sample format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported compression (CMYK)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported compression (Huffman 1D)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported compression (JPEG)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has unsupported compression (PNG)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is cut short in IDAT</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is cut short</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its RLE data is far too short for its size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its image data (IDAT) cannot fill its size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its image data is far too short for its size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its scan data cannot fill its frame</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its strips or tiles hold too little data for its image size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is too large for the memory available</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>needs more decoder memory than this program allows</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>needs more memory than is available</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has more scans than %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has an unsupported layout: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no readable strip or tile (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no readable header (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is %2 × %3 pixels, more than this program decodes (%4 pixels, %5 along a side)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is larger than this program decodes (%2 pixels, %3 along a side)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the decode was abandoned</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the name is another user&apos;s link in a shared folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the file is another user&apos;s, in a shared folder</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the folder allows no new file</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the folder lets only the file&apos;s owner replace it</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the file has other names</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no memory for its strips or tiles</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>has no memory for its tiles</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>is damaged: its scans hold too little data for their number</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Status</name>
    <message>
        <source>ok</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>an unexpected error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>an invalid size or argument</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>too large for memory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>not implemented</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the library is not in a state to do this</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the file or its folder does not exist</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>access denied</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the file could not be written</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>unsupported format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>unsupported variant of a known format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>damaged file</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>abandoned</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SystemError</name>
    <message>
        <source>There is no such file or folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A part of the path is not a folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>It is a folder.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Permission denied.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The operation is not permitted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file system is read-only.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>There is no space left on the disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The disk quota is used up.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file would be too large.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>An input/output error occurred.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The path has too many symbolic links.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The name is too long.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is a program that is running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is busy.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Too many files are open.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>There is not enough memory.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The device is not there.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is not ready to be read.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The network file is no longer there.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is too large to open.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is on another file system.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TApplication</name>
    <message>
        <source>An unexpected error occurred.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Saves the picture as %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Width</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Increase the width</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Decrease the width</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Height</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Increase the height</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Decrease the height</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TMemoryStream</name>
    <message>
        <source>The file is being written by another process.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>It is not a regular file.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TMyPanel</name>
    <message>
        <source>The picture &quot;%1&quot; cannot be shown: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no picture is loaded.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the picture&apos;s size, %1, has no pixels.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>a %1 bitmap is too large for memory.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no BMP encoder is installed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 could not be written: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nothing was saved: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 could not be written. %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>a %1 bitmap is more than this program makes (%2 pixels, %3 along a side).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 x %2</source>
        <comment>a bitmap&apos;s width and height</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the current folder no longer exists, so Save.bmp has no folder to go in.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> It was written in place, as %1, and is left incomplete.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TOpenPictureDialog</name>
    <message>
        <source>%1 × %2</source>
        <comment>the picture&apos;s width and height</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>too large to preview</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
