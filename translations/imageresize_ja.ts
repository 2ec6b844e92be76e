<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja" sourcelanguage="en">
<context>
    <name>Exception</name>
    <message>
        <source>Cannot open file &quot;%1&quot;. %2</source>
        <translation>ファイル「%1」を開けません。%2</translation>
    </message>
    <message>
        <source>Stream read error</source>
        <translation>ストリームの読み込みエラーです</translation>
    </message>
    <message>
        <source>Out of memory</source>
        <translation>メモリが足りません</translation>
    </message>
</context>
<context>
    <name>TApplication</name>
    <message>
        <source>An unexpected error occurred.</source>
        <translation>予期しないエラーが発生しました。</translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Saves the picture as %1</source>
        <translation>画像を %1 に保存します</translation>
    </message>
</context>
<context>
    <name>TMemoryStream</name>
    <message>
        <source>The file is being written by another process.</source>
        <translation>ファイルは別のプロセスが書き込み中です。</translation>
    </message>
</context>
<context>
    <name>TMyPanel</name>
    <message>
        <source>The picture &quot;%1&quot; cannot be shown: %2.</source>
        <translation>画像「%1」を表示できません: %2。</translation>
    </message>
    <message>
        <source>no picture is loaded.</source>
        <translation>画像が読み込まれていません。</translation>
    </message>
    <message>
        <source>the picture&apos;s size, %1, has no pixels.</source>
        <translation>画像の大きさ %1 には画素がありません。</translation>
    </message>
    <message>
        <source>a %1 bitmap is too large for memory.</source>
        <translation>%1 のビットマップはメモリに収まりません。</translation>
    </message>
    <message>
        <source>no BMP encoder is installed.</source>
        <translation>BMP エンコーダーがありません。</translation>
    </message>
    <message>
        <source>the current folder no longer exists, so Save.bmp has no folder to go in.</source>
        <translation>現在のフォルダーがもう存在しないため、Save.bmp を保存するフォルダーがありません。</translation>
    </message>
    <message>
        <source>%1 could not be written: %2.</source>
        <translation>%1 に書き込めませんでした: %2。</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>成功</translation>
    </message>
    <message>
        <source>an invalid size or argument</source>
        <translation>大きさまたは引数が無効です</translation>
    </message>
    <message>
        <source>too large for memory</source>
        <translation>メモリに収まりません</translation>
    </message>
    <message>
        <source>not implemented</source>
        <translation>実装されていません</translation>
    </message>
    <message>
        <source>the library is not in a state to do this</source>
        <translation>ライブラリがこの操作をできる状態にありません</translation>
    </message>
    <message>
        <source>the file or its folder does not exist</source>
        <translation>ファイルまたはそのフォルダーがありません</translation>
    </message>
    <message>
        <source>access denied</source>
        <translation>アクセスが拒否されました</translation>
    </message>
    <message>
        <source>the file could not be written</source>
        <translation>ファイルに書き込めませんでした</translation>
    </message>
    <message>
        <source>unsupported format</source>
        <translation>対応していない形式です</translation>
    </message>
    <message>
        <source>unsupported variant of a known format</source>
        <translation>対応していない種類の形式です</translation>
    </message>
    <message>
        <source>damaged file</source>
        <translation>ファイルが壊れています</translation>
    </message>
    <message>
        <source>an unexpected error</source>
        <translation>予期しないエラーです</translation>
    </message>
    <message>
        <source>Nothing was saved: %1</source>
        <translation>何も保存されませんでした: %1</translation>
    </message>
</context>
<context>
    <name>TOpenPictureDialog</name>
    <message>
        <source>%1 × %2</source>
        <comment>the picture&apos;s width and height</comment>
        <translation>%1 × %2</translation>
    </message>
    <message>
        <source>too large to preview</source>
        <translation>大きすぎてプレビューできません</translation>
    </message>
</context>
</TS>
