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
    <name>Reason</name>
    <message>
        <source>the file is empty</source>
        <translation>ファイルが空です</translation>
    </message>
    <message>
        <source>not a picture format this program reads</source>
        <translation>このプログラムが読める画像形式ではありません</translation>
    </message>
    <message>
        <source>the decoder failed unexpectedly</source>
        <translation>デコーダーが予期せず失敗しました</translation>
    </message>
    <message>
        <source>no memory to turn the picture upright</source>
        <translation>画像の向きを直すためのメモリがありません</translation>
    </message>
    <message>
        <source>the picture&apos;s bytes could not be read</source>
        <translation>画像のデータを読み込めませんでした</translation>
    </message>
    <message>
        <source>a bitmap needs a width and height of 1 or more</source>
        <translation>ビットマップの幅と高さは 1 以上が必要です</translation>
    </message>
    <message>
        <source>the bitmap is too large for memory</source>
        <translation>ビットマップがメモリに収まりません</translation>
    </message>
    <message>
        <source>no encoder with that class identifier</source>
        <translation>そのクラス識別子のエンコーダーはありません</translation>
    </message>
    <message>
        <source>the picture is too large to render</source>
        <translation>画像が大きすぎて描画できません</translation>
    </message>
    <message>
        <source>out of memory</source>
        <translation>メモリが足りません</translation>
    </message>
    <message>
        <source>has Lab samples of unsupported bits</source>
        <translation>%1 の Lab サンプルのビット数に対応していません</translation>
    </message>
    <message>
        <source>has LogLuv samples without SGILog compression</source>
        <translation>%1 に SGILog 圧縮でない LogLuv サンプルがあります</translation>
    </message>
    <message>
        <source>has a bad checksum on a critical chunk</source>
        <translation>%1 の必須チャンクのチェックサムが合いません</translation>
    </message>
    <message>
        <source>has a compression this program cannot decode</source>
        <translation>%1 の圧縮方式はこのプログラムでは展開できません</translation>
    </message>
    <message>
        <source>has a damaged image data stream (IDAT)</source>
        <translation>%1 の画像データ (IDAT) が壊れています</translation>
    </message>
    <message>
        <source>has a frame without a colour table</source>
        <translation>%1 にカラーテーブルのないフレームがあります</translation>
    </message>
    <message>
        <source>has a palette of unsupported bits per sample</source>
        <translation>%1 のパレットのサンプルあたりビット数に対応していません</translation>
    </message>
    <message>
        <source>has a row out of range</source>
        <translation>%1 に範囲外の行があります</translation>
    </message>
    <message>
        <source>has a row too wide for the memory available</source>
        <translation>%1 の行が広すぎてメモリに収まりません</translation>
    </message>
    <message>
        <source>has a row too wide to decode</source>
        <translation>%1 の行が広すぎて展開できません</translation>
    </message>
    <message>
        <source>has a tile size that does not fit the picture</source>
        <translation>%1 のタイルの大きさが画像に合いません</translation>
    </message>
    <message>
        <source>has a truncated AND mask</source>
        <translation>%1 の AND マスクが途中で切れています</translation>
    </message>
    <message>
        <source>has a truncated directory</source>
        <translation>%1 のディレクトリが途中で切れています</translation>
    </message>
    <message>
        <source>has a truncated file header</source>
        <translation>%1 のファイルヘッダーが途中で切れています</translation>
    </message>
    <message>
        <source>has a truncated header</source>
        <translation>%1 のヘッダーが途中で切れています</translation>
    </message>
    <message>
        <source>has an empty directory</source>
        <translation>%1 のディレクトリが空です</translation>
    </message>
    <message>
        <source>has an empty frame</source>
        <translation>%1 のフレームが空です</translation>
    </message>
    <message>
        <source>has an empty image size</source>
        <translation>%1 の画像の大きさが 0 です</translation>
    </message>
    <message>
        <source>has an empty logical screen</source>
        <translation>%1 の論理画面が空です</translation>
    </message>
    <message>
        <source>has an empty placeable bounding box</source>
        <translation>%1 の配置ヘッダーの外接矩形が空です</translation>
    </message>
    <message>
        <source>has an invalid header size</source>
        <translation>%1 のヘッダーの大きさが不正です</translation>
    </message>
    <message>
        <source>has an invalid record type</source>
        <translation>%1 のレコードの種類が不正です</translation>
    </message>
    <message>
        <source>has an invalid signature</source>
        <translation>%1 のシグネチャが不正です</translation>
    </message>
    <message>
        <source>has an unexpected decoded size</source>
        <translation>%1 の展開後の大きさが想定と違います</translation>
    </message>
    <message>
        <source>has an unsupported photometric interpretation</source>
        <translation>%1 の色の解釈に対応していません</translation>
    </message>
    <message>
        <source>has an unusable frame</source>
        <translation>%1 のフレームが使えません</translation>
    </message>
    <message>
        <source>has inks other than CMYK</source>
        <translation>%1 に CMYK 以外のインクがあります</translation>
    </message>
    <message>
        <source>has invalid RLE data</source>
        <translation>%1 の RLE データが不正です</translation>
    </message>
    <message>
        <source>has invalid bit count</source>
        <translation>%1 のビット数が不正です</translation>
    </message>
    <message>
        <source>has invalid colour masks</source>
        <translation>%1 のカラーマスクが不正です</translation>
    </message>
    <message>
        <source>has invalid compression</source>
        <translation>%1 の圧縮方式が不正です</translation>
    </message>
    <message>
        <source>has invalid data offset</source>
        <translation>%1 のデータオフセットが不正です</translation>
    </message>
    <message>
        <source>has invalid data</source>
        <translation>%1 のデータが不正です</translation>
    </message>
    <message>
        <source>has invalid entry offset or size</source>
        <translation>%1 のエントリーのオフセットまたは大きさが不正です</translation>
    </message>
    <message>
        <source>has invalid file size</source>
        <translation>%1 のファイルサイズが不正です</translation>
    </message>
    <message>
        <source>has invalid header size</source>
        <translation>%1 のヘッダーの大きさが不正です</translation>
    </message>
    <message>
        <source>has invalid height (top-down RLE)</source>
        <translation>%1 の高さが不正です (上から下への RLE)</translation>
    </message>
    <message>
        <source>has invalid height</source>
        <translation>%1 の高さが不正です</translation>
    </message>
    <message>
        <source>has invalid image data</source>
        <translation>%1 の画像データが不正です</translation>
    </message>
    <message>
        <source>has invalid image size</source>
        <translation>%1 の画像サイズが不正です</translation>
    </message>
    <message>
        <source>has invalid palette size</source>
        <translation>%1 のパレットの大きさが不正です</translation>
    </message>
    <message>
        <source>has invalid planes</source>
        <translation>%1 のプレーン数が不正です</translation>
    </message>
    <message>
        <source>has invalid width</source>
        <translation>%1 の幅が不正です</translation>
    </message>
    <message>
        <source>has more pixels than its frame</source>
        <translation>%1 にフレームより多い画素があります</translation>
    </message>
    <message>
        <source>has no colour map</source>
        <translation>%1 にカラーマップがありません</translation>
    </message>
    <message>
        <source>has no colour table</source>
        <translation>%1 にカラーテーブルがありません</translation>
    </message>
    <message>
        <source>has no image descriptor</source>
        <translation>%1 に画像記述子がありません</translation>
    </message>
    <message>
        <source>has no image size</source>
        <translation>%1 に画像の大きさがありません</translation>
    </message>
    <message>
        <source>has no image</source>
        <translation>%1 に画像がありません</translation>
    </message>
    <message>
        <source>has no memory for its decoder</source>
        <translation>%1 のデコーダーのためのメモリがありません</translation>
    </message>
    <message>
        <source>has no memory for the decoder</source>
        <translation>%1 のデコーダーのためのメモリがありません</translation>
    </message>
    <message>
        <source>has no memory for the picture</source>
        <translation>%1 の画像のためのメモリがありません</translation>
    </message>
    <message>
        <source>has no readable header</source>
        <translation>%1 に読めるヘッダーがありません</translation>
    </message>
    <message>
        <source>has no readable strip or tile</source>
        <translation>%1 に読めるストリップもタイルもありません</translation>
    </message>
    <message>
        <source>has no screen descriptor</source>
        <translation>%1 に画面記述子がありません</translation>
    </message>
    <message>
        <source>has no units per inch in its placeable header</source>
        <translation>%1 の配置ヘッダーに 1 インチあたりの単位数がありません</translation>
    </message>
    <message>
        <source>has no window extent</source>
        <translation>%1 にウィンドウの範囲がありません</translation>
    </message>
    <message>
        <source>has strip or tile sizes that do not match the picture</source>
        <translation>%1 のストリップまたはタイルの大きさが画像に合いません</translation>
    </message>
    <message>
        <source>has strips or tiles larger than this program decodes</source>
        <translation>%1 のストリップまたはタイルがこのプログラムで展開できる大きさを超えています</translation>
    </message>
    <message>
        <source>has too few samples per pixel for its photometric</source>
        <translation>%1 の画素あたりのサンプル数が色の解釈に対して足りません</translation>
    </message>
    <message>
        <source>has too little image data (IDAT)</source>
        <translation>%1 の画像データ (IDAT) が足りません</translation>
    </message>
    <message>
        <source>has truncated RLE data</source>
        <translation>%1 の RLE データが途中で切れています</translation>
    </message>
    <message>
        <source>has truncated colour masks</source>
        <translation>%1 のカラーマスクが途中で切れています</translation>
    </message>
    <message>
        <source>has truncated data</source>
        <translation>%1 のデータが途中で切れています</translation>
    </message>
    <message>
        <source>has truncated image data</source>
        <translation>%1 の画像データが途中で切れています</translation>
    </message>
    <message>
        <source>has truncated pixel data</source>
        <translation>%1 の画素データが途中で切れています</translation>
    </message>
    <message>
        <source>has unsupported bit count 64</source>
        <translation>%1 のビット数 64 には対応していません</translation>
    </message>
    <message>
        <source>has unsupported bits per sample or sample format</source>
        <translation>%1 のサンプルあたりビット数またはサンプル形式に対応していません</translation>
    </message>
    <message>
        <source>has unsupported compression (CMYK)</source>
        <translation>%1 の圧縮方式 (CMYK) には対応していません</translation>
    </message>
    <message>
        <source>has unsupported compression (Huffman 1D)</source>
        <translation>%1 の圧縮方式 (Huffman 1D) には対応していません</translation>
    </message>
    <message>
        <source>has unsupported compression (JPEG)</source>
        <translation>%1 の圧縮方式 (JPEG) には対応していません</translation>
    </message>
    <message>
        <source>has unsupported compression (PNG)</source>
        <translation>%1 の圧縮方式 (PNG) には対応していません</translation>
    </message>
    <message>
        <source>is cut short in IDAT</source>
        <translation>%1 の画像データ (IDAT) の途中でファイルが切れています</translation>
    </message>
    <message>
        <source>is cut short</source>
        <translation>%1 のファイルが途中で切れています</translation>
    </message>
    <message>
        <source>is damaged: its RLE data is far too short for its size</source>
        <translation>%1 が壊れています: RLE データが大きさに対して短すぎます</translation>
    </message>
    <message>
        <source>is damaged: its image data (IDAT) cannot fill its size</source>
        <translation>%1 が壊れています: 画像データ (IDAT) では大きさを埋められません</translation>
    </message>
    <message>
        <source>is damaged: its image data is far too short for its size</source>
        <translation>%1 が壊れています: 画像データが大きさに対して短すぎます</translation>
    </message>
    <message>
        <source>is damaged: its scan data cannot fill its frame</source>
        <translation>%1 が壊れています: スキャンデータではフレームを埋められません</translation>
    </message>
    <message>
        <source>is damaged: its strips or tiles hold too little data for its image size</source>
        <translation>%1 が壊れています: ストリップまたはタイルのデータが画像の大きさに対して少なすぎます</translation>
    </message>
    <message>
        <source>is too large for the memory available</source>
        <translation>%1 の画像が使えるメモリに収まりません</translation>
    </message>
    <message>
        <source>needs more decoder memory than this program allows</source>
        <translation>%1 のデコーダーがこのプログラムの許すより多くのメモリを必要とします</translation>
    </message>
    <message>
        <source>needs more memory than is available</source>
        <translation>%1 が使えるより多くのメモリを必要とします</translation>
    </message>
    <message>
        <source>has more scans than %2</source>
        <translation>%1 のスキャンが %2 個を超えています</translation>
    </message>
    <message>
        <source>is damaged: %2</source>
        <translation>%1 が壊れています</translation>
    </message>
    <message>
        <source>has an unsupported layout: %2</source>
        <translation>%1 のデータ配置に対応していません</translation>
    </message>
    <message>
        <source>has %2</source>
        <translation>%1 のデータに誤りがあります</translation>
    </message>
    <message>
        <source>has no readable strip or tile (%2)</source>
        <translation>%1 に読めるストリップもタイルもありません</translation>
    </message>
    <message>
        <source>has no readable header (%2)</source>
        <translation>%1 に読めるヘッダーがありません</translation>
    </message>
    <message>
        <source>is %2 × %3 pixels, more than this program decodes (%4 pixels, %5 along a side)</source>
        <translation>%1 の画像は %2 × %3 画素で、このプログラムが展開できる大きさ (%4 画素、一辺 %5 画素) を超えています</translation>
    </message>
    <message>
        <source>is larger than this program decodes (%2 pixels, %3 along a side)</source>
        <translation>%1 の画像はこのプログラムが展開できる大きさ (%2 画素、一辺 %3 画素) を超えています</translation>
    </message>
    <message>
        <source>the decode was abandoned</source>
        <translation>デコードを中止しました</translation>
    </message>
    <message>
        <source>the name is another user&apos;s link in a shared folder</source>
        <translation>その名前は共有フォルダーにある他のユーザーのリンクです</translation>
    </message>
    <message>
        <source>the file is another user&apos;s, in a shared folder</source>
        <translation>そのファイルは共有フォルダーにある他のユーザーのものです</translation>
    </message>
    <message>
        <source>the folder allows no new file</source>
        <translation>フォルダーに新しいファイルを作れない</translation>
    </message>
    <message>
        <source>the folder lets only the file&apos;s owner replace it</source>
        <translation>フォルダーがファイルの持ち主にしか置き換えを許さない</translation>
    </message>
    <message>
        <source>the file has other names</source>
        <translation>ファイルに別の名前 (ハードリンク) がある</translation>
    </message>
    <message>
        <source>has no memory for its strips or tiles</source>
        <translation>%1 のストリップまたはタイルのためのメモリがありません</translation>
    </message>
    <message>
        <source>has no memory for its tiles</source>
        <translation>%1 のタイルのためのメモリがありません</translation>
    </message>
    <message>
        <source>is damaged: its scans hold too little data for their number</source>
        <translation>%1 が壊れています: スキャンの数に対してデータが少なすぎます</translation>
    </message>
</context>
<context>
    <name>Status</name>
    <message>
        <source>ok</source>
        <translation>成功</translation>
    </message>
    <message>
        <source>an unexpected error</source>
        <translation>予期しないエラーです</translation>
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
        <source>abandoned</source>
        <translation>中止しました</translation>
    </message>
</context>
<context>
    <name>SystemError</name>
    <message>
        <source>There is no such file or folder.</source>
        <translation>そのファイルまたはフォルダーはありません。</translation>
    </message>
    <message>
        <source>A part of the path is not a folder.</source>
        <translation>パスの途中にフォルダーでないものがあります。</translation>
    </message>
    <message>
        <source>It is a folder.</source>
        <translation>フォルダーです。</translation>
    </message>
    <message>
        <source>Permission denied.</source>
        <translation>アクセスが許可されていません。</translation>
    </message>
    <message>
        <source>The operation is not permitted.</source>
        <translation>その操作は許可されていません。</translation>
    </message>
    <message>
        <source>The file system is read-only.</source>
        <translation>ファイルシステムが読み取り専用です。</translation>
    </message>
    <message>
        <source>There is no space left on the disk.</source>
        <translation>ディスクに空きがありません。</translation>
    </message>
    <message>
        <source>The disk quota is used up.</source>
        <translation>ディスクの割り当てを使い切りました。</translation>
    </message>
    <message>
        <source>The file would be too large.</source>
        <translation>ファイルが大きくなりすぎます。</translation>
    </message>
    <message>
        <source>An input/output error occurred.</source>
        <translation>入出力エラーが起きました。</translation>
    </message>
    <message>
        <source>The path has too many symbolic links.</source>
        <translation>パスのシンボリックリンクが多すぎます。</translation>
    </message>
    <message>
        <source>The name is too long.</source>
        <translation>名前が長すぎます。</translation>
    </message>
    <message>
        <source>The file is a program that is running.</source>
        <translation>ファイルは実行中のプログラムです。</translation>
    </message>
    <message>
        <source>The file is busy.</source>
        <translation>ファイルは使用中です。</translation>
    </message>
    <message>
        <source>Too many files are open.</source>
        <translation>開いているファイルが多すぎます。</translation>
    </message>
    <message>
        <source>There is not enough memory.</source>
        <translation>メモリが足りません。</translation>
    </message>
    <message>
        <source>The device is not there.</source>
        <translation>デバイスがありません。</translation>
    </message>
    <message>
        <source>The file is not ready to be read.</source>
        <translation>ファイルはまだ読める状態にありません。</translation>
    </message>
    <message>
        <source>The network file is no longer there.</source>
        <translation>ネットワーク上のファイルがもうありません。</translation>
    </message>
    <message>
        <source>The file is too large to open.</source>
        <translation>ファイルが大きすぎて開けません。</translation>
    </message>
    <message>
        <source>The file is on another file system.</source>
        <translation>ファイルが別のファイルシステムにあります。</translation>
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
    <message>
        <source>Width</source>
        <translation>幅</translation>
    </message>
    <message>
        <source>Increase the width</source>
        <translation>幅を増やす</translation>
    </message>
    <message>
        <source>Decrease the width</source>
        <translation>幅を減らす</translation>
    </message>
    <message>
        <source>Height</source>
        <translation>高さ</translation>
    </message>
    <message>
        <source>Increase the height</source>
        <translation>高さを増やす</translation>
    </message>
    <message>
        <source>Decrease the height</source>
        <translation>高さを減らす</translation>
    </message>
</context>
<context>
    <name>TMemoryStream</name>
    <message>
        <source>The file is being written by another process.</source>
        <translation>ファイルは別のプロセスが書き込み中です。</translation>
    </message>
    <message>
        <source>It is not a regular file.</source>
        <translation>通常のファイルではありません。</translation>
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
        <source>%1 could not be written: %2.</source>
        <translation>%1 に書き込めませんでした: %2。</translation>
    </message>
    <message>
        <source>Nothing was saved: %1</source>
        <translation>何も保存されませんでした: %1</translation>
    </message>
    <message>
        <source>%1 could not be written. %2</source>
        <translation>%1 に書き込めませんでした。%2</translation>
    </message>
    <message>
        <source>a %1 bitmap is more than this program makes (%2 pixels, %3 along a side).</source>
        <translation>%1 のビットマップはこのプログラムが作れる大きさ (%2 画素、一辺 %3 画素) を超えています。</translation>
    </message>
    <message>
        <source>%1 x %2</source>
        <comment>a bitmap&apos;s width and height</comment>
        <translation>%1 × %2</translation>
    </message>
    <message>
        <source>the current folder no longer exists, so Save.bmp has no folder to go in.</source>
        <translation>現在のフォルダーがもう存在しないため、Save.bmp を保存するフォルダーがありません。</translation>
    </message>
    <message>
        <source> It was written in place, as %1, and is left incomplete.</source>
        <translation>%1ため直接書き込みましたが、ファイルは不完全なままです。</translation>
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
