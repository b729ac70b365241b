; 为原程序写的语言文件：GB18030 编码。
[Messages]
MS_Info=提示
MS_Total=列表中共有 %1 个图片，

[FrmVelmora]
LabelPaper.Caption=纸张 𠀀 é
ComboBoxPos.Items=左 - 上||中 - 上
