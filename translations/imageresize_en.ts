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
</context>
<context>
    <name>TMemoryStream</name>
    <message>
        <source>The file is being written by another process.</source>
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
        <source>the current folder no longer exists, so Save.bmp has no folder to go in.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 could not be written: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ok</source>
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
        <source>an unexpected error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nothing was saved: %1</source>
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
